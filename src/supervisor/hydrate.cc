// Hydration: an agent that does not remember a thread (its own session
// cannot be resumed) is shown the thread's earlier archived turns ahead of
// the new message. Only reads the archive; a failure leaves the prompt as
// it came.
#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "daemonclient/errors.h"
#include "journal/record.h"
#include "supervisor/archive.h"
#include "supervisor/seat.h"

namespace truvel::supervisor {

namespace dc = daemonclient;

std::pair<std::string, int> hydration(const dc::History& h) {
  std::vector<std::string> kept;
  size_t sum = 0;
  int total = 0;
  bool full = false;
  for (auto it = h.Turns.rbegin(); it != h.Turns.rend(); ++it) {
    if (it->Role != "user" && it->Role != "assistant") continue;
    total++;
    if (full) continue;  // counted as left out, not looked at
    std::string_view body = TrimSpace(it->Body);
    std::string entry = it->Role + ": ";
    if (body.size() > kMaxLeadEntry) {
      entry.append(body.substr(0, runeCut(body, kMaxLeadEntry)));
      entry += " [\u2026]";
    } else {
      entry.append(body);
    }
    if (entry.size() + sum > kMaxLead) {
      full = true;
      continue;
    }
    sum += entry.size() + 2;
    kept.push_back(std::move(entry));
  }
  if (kept.empty()) return {"", 0};
  std::reverse(kept.begin(), kept.end());
  std::string lead = Sprintf(
      "[Earlier in this conversation: %d turns from truvel-sessions, oldest "
      "first",
      kept.size());
  if (size_t(total) > kept.size()) {
    lead += Sprintf("; %d older turns left out", size_t(total) - kept.size());
  }
  lead += ". Continue the conversation from them.]\n\n";
  for (size_t i = 0; i < kept.size(); i++) {
    if (i > 0) lead += "\n\n";
    lead += kept[i];
  }
  lead += "\n\n[End of the earlier turns. The new message:]\n\n";
  return {std::move(lead), int(kept.size())};
}

std::string seat::hydrate(const Context& ctx, std::string_view env,
                          std::string_view thread, std::string_view envID,
                          std::string_view envThread, std::string_view resume,
                          std::string_view text) {
  // An agent resuming its own session remembers the thread already; exec
  // workers are handed the message as it came.
  if (!arch_ || !resume.empty() || thread.empty() || drv_->Kind() == "exec") {
    return std::string(text);
  }
  const Logger log = log_.With({{"thread", thread}});
  const auto bound = j_->ArchiveOf(thread);
  const archiveTarget target =
      bound ? named(bound->ID, envID, envThread)
            : threadArchive(env, thread, envID, envThread);

  auto h = history(ctx, target);
  if (!h) {
    const std::string code = dc::Code(h.error());
    if (code == dc::kCodeNotFound) {
      log.Debug("sessions: the archive has no earlier turns of the thread",
                {{"session", target.id}});
    } else if (code == dc::kCodeSessionsUnconfigured) {
      log.Info(
          "sessions: no earlier turns: the daemon has no truvel-sessions "
          "address",
          {{"err", h.error()}});
    } else {
      log.Warn(
          "sessions: the thread's earlier turns are not in this turn: "
          "the archive did not answer",
          {{"session", target.id}, {"err", h.error()}});
    }
    return std::string(text);
  }

  if (!bound) {
    // The thread's later turns go on in the session read when it is this
    // seat's own in this env; another writer's stays theirs to write.
    journal::Record rec{.MsgID = "archive." + std::string(thread),
                        .State = std::string(journal::kArchived),
                        .ThreadID = std::string(thread)};
    if (h->Session.Env == env && h->Session.Seat == name()) {
      int64_t top = -1;
      for (const dc::Turn& t : h->Turns) top = std::max(top, t.Seq);
      rec.ArchiveID = h->Session.ID;
      rec.ArchiveSeq = top + 1;
    } else {
      rec.ArchiveID = ownArchive(env, thread).id;
    }
    if (Error err = j_->Add(rec)) {
      log.Warn("journal write failed", {{"err", err}});
    }
  }

  auto [lead, n] = hydration(*h);
  if (n == 0) return std::string(text);
  log.Info("sessions: the thread's earlier turns lead this turn's prompt",
           {{"session", h->Session.ID}, {"turns", n}, {"of", h->Turns.size()}});
  return lead + std::string(text);
}

}  // namespace truvel::supervisor
