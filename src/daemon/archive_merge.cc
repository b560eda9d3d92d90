#include "daemon/archive_merge.h"

namespace truvel::daemon {

Result<TurnMerge> MergeTurns(std::string_view owner_seat, std::string_view seat,
                             const std::vector<ArchiveTurn>& turns,
                             const HeldTurn& held) {
  bool exists = !owner_seat.empty();
  // The seat owns the session; the owner text only records where it was
  // first written, so a renamed host keeps its seats' sessions.
  if (exists && owner_seat != seat) return Fail(ErrSessionTaken);
  TurnMerge m;
  for (const auto& t : turns) {
    std::string role, body;
    bool found = false;
    if (auto f = m.fresh.find(t.seq); f != m.fresh.end()) {
      role = f->second->role;
      body = f->second->body;
      found = true;
    } else if (exists) {
      auto got = held(t.seq, &role, &body);
      if (!got) return Fail(got.error());
      found = *got;
    }
    if (!found) {
      m.fresh[t.seq] = &t;
      continue;
    }
    if (role != t.role || body != t.body) return Fail(ErrTurnConflict);
    m.duplicates++;
  }
  return m;
}

}  // namespace truvel::daemon
