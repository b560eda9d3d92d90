// What must hold after every partition schedule, for the short tests and
// the soak alike.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "partition/cluster.h"

namespace truvel::partition {

struct Tally {
  size_t okd = 0;         // sends answered ok
  size_t once = 0;        // of those, answered exactly once
  size_t duplicates = 0;  // ids (sent at all) answered more than once
  size_t unanswered = 0;  // ok'd ids with no answer
  std::vector<std::string> overlaps;  // ids run twice at the same time
  std::vector<std::string> bad;       // the ids behind the counts above
};

// Waits up to `limit` for every ok'd id to be answered (read on machine
// `via`), then counts.
Tally Settle(Cluster& c, int via, Duration limit);

}  // namespace truvel::partition
