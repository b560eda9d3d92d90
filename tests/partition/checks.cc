/*
 * Polls the answers seen on one machine until each ok'd id has one or the limit passes, then
 * tallies the last reading, so a timeout shows as unanswered ids and not as an error.
 */
#include "partition/checks.h"

#include "kit/wait.h"

namespace truvel::partition {

Tally Settle(Cluster& c, int via, Duration limit) {
  std::map<std::string, int> n;
  (void)testkit::Eventually(
      [&] {
        n = c.AnswerCounts(via);
        for (const auto& id : c.Okd()) {
          if (n[id] == 0) return false;
        }
        return true;
      },
      limit);
  Tally t;
  t.okd = c.Okd().size();
  for (const auto& id : c.Tried()) {
    // The polling above inserts a zero for an ok'd id without an answer, so both branches give 0.
    int k = n.count(id) ? n[id] : 0;
    if (k > 1) {
      t.duplicates++;
      t.bad.push_back(id + " answered " + std::to_string(k) +
                      " times:" + c.Where(id));
    }
    if (!c.Okd().count(id)) continue;
    if (k == 1) t.once++;
    if (k == 0) {
      t.unanswered++;
      t.bad.push_back(id + " unanswered");
    }
  }
  t.overlaps = c.Overlaps();
  return t;
}

}  // namespace truvel::partition
