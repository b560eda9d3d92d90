// The seat's archive writer, which keeps the seat's finished turns in the
// daemon's sessions archive, and the archive's side of hydration (the lead
// text that puts a thread's earlier turns ahead of a new prompt). A seat
// whose manifest leaves sessions off holds a null writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"
#include "daemonclient/protocol.h"

namespace truvel::supervisor {

class seat;

// One finished turn for the archive.
struct archived {
  std::string thread;     // "~inbox" for a message without a thread
  std::string env;        // the daemon session's environment
  std::string envID;      // the message's environment id; "" for local turns
  std::string envThread;  // the thread's id within envID; "" for local turns
  std::string user;       // the user's message as it arrived
  std::string answer;
  Time userAt{};    // when the turn began
  Time answerAt{};  // when it ended
  // "turn", "source", "driver", and "kind", "reason", "resumeId" where set.
  Json meta;
};

// Where a thread's turns are archived. With an envID the daemon is asked by
// (envID, envThread), and `id` is the session id that pair names; without
// one, by `id` alone.
struct archiveTarget {
  std::string id;
  std::string envID;
  std::string envThread;

  friend bool operator==(const archiveTarget&, const archiveTarget&) = default;
};

// The archive session a journal binding names, addressed by the pair only
// when both parts may name a session and the pair names that very session.
archiveTarget named(std::string_view id, std::string_view envID,
                    std::string_view envThread);

// The limits on what is archived and what leads a prompt.
inline constexpr size_t kArchiveQueue = 256;
inline constexpr size_t kMaxBody = 262144;
inline constexpr size_t kMaxLeadEntry = 4000;
inline constexpr size_t kMaxLead = 48000;

// The length of the longest prefix of `s` of at most `n` bytes that does
// not end inside a character.
size_t runeCut(std::string_view s, size_t n);

// A body as archived: "" when only white space; longer than kMaxBody bytes,
// cut to whole characters within kMaxBody - 3 bytes and "…" appended.
std::string clipBody(std::string_view text);

// The lead text for `h`: its last user and assistant turns, oldest first,
// within the limits above, and how many turns it holds ("" and 0 for none).
std::pair<std::string, int> hydration(const daemonclient::History& h);

// One per seat with sessions enabled. add is called by the seat's turns; a
// single writer thread does every write, in queue order.
class archiver {
 public:
  // The writer of `st`, which must outlive the archiver, with a queue of
  // `capacity` turns; start runs it.
  archiver(seat* st, size_t capacity);
  // Starts the writer's thread; the system's refusal as its error.
  Error start();
  archiver(const archiver&) = delete;
  archiver& operator=(const archiver&) = delete;
  // Closes the writer if close was not called.
  ~archiver();

  // Queues `r` without waiting; a full queue drops it with a warning.
  void add(archived r);
  // Stops the writer: what is queued is still written, each turn with at
  // most one immediate retry of a failure that would otherwise be retried
  // later. Returns once the writer ended; later calls return at once.
  void close();

  // The writer thread's body, and one turn's write with its retries.
  void loop();
  void write(const archived& r);
  // One sessions_put of `turns` to `t` under a 120-second deadline.
  Result<daemonclient::Archived> put(const archiveTarget& t,
                                     std::vector<daemonclient::Turn> turns);
  // The highest seq in `t`, -1 for an empty or unknown session.
  Result<int64_t> last(const archiveTarget& t);

 private:
  seat* const st_;
  Chan<archived> ch_;
  Signal stop_;                  // fired when the seat closes
  std::once_flag unconfigured_;  // the warning is given once
  std::once_flag closed_;
  Thread writer_;
};

}  // namespace truvel::supervisor
