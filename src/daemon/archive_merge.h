// The archive's one rule for adding turns to a session, kept by every
// archive store: the seat that first wrote a session owns it; every turn
// is decided before anything is written; a turn at a seq that holds the
// same role and body is a duplicate, anything else there a conflict that
// writes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/store.h"

namespace truvel::daemon {

struct TurnMerge {
  // The turns to insert, by seq (the first of a request's copies).
  std::map<int64_t, const ArchiveTurn*> fresh;
  int64_t duplicates = 0;
};

// The role and body stored at a seq of the session: true when one is.
using HeldTurn = std::function<Result<bool>(int64_t seq, std::string* role,
                                            std::string* body)>;

// Decides a put of `turns` by `seat` into a session owned by `owner_seat`
// (empty: a new session, which holds nothing). ErrSessionTaken,
// ErrTurnConflict, or what `held` failed with.
Result<TurnMerge> MergeTurns(std::string_view owner_seat, std::string_view seat,
                             const std::vector<ArchiveTurn>& turns,
                             const HeldTurn& held);

}  // namespace truvel::daemon
