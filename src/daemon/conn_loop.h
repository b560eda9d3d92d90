// The one thread that watches every descriptor the daemon holds while
// nothing is being answered on it: the listening sockets, connections whose
// request line has not come in whole, held seat-session connections, and
// connections of waiting requests whose callers may hang up. A connection
// costs a descriptor and a small record here, never a thread; a complete
// request leaves the loop for a worker.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/thread.h"

namespace truvel::daemon {

// What a connection sent, framed: the text before its first line feed, or
// all it sent before it shut its side down.
struct Incoming {
  enum class Kind {
    kLine,      // a whole request
    kTooLong,   // more than the limit came without a line feed
    kTimedOut,  // the request time passed: `line` holds what came, maybe a
                // complete object sent without its line feed
  };
  UniqueFd conn;
  pid_t pid = 0;  // the peer's, from its credentials
  Kind kind = Kind::kLine;
  std::string line;
};

class ConnLoop {
 public:
  using RequestFn = std::function<void(Incoming)>;

  struct Options {
    Duration request_timeout = std::chrono::seconds(5);
    size_t max_request = 1 << 20;  // bytes of a request line
    // Bytes of unfinished requests held at once, over all connections;
    // past it, connections wait (their request time running) to be read.
    size_t max_buffered = 64 << 20;
    Logger log;
  };
  explicit ConnLoop(Options opts);
  // Stops (see Stop).
  ~ConnLoop();
  ConnLoop(const ConnLoop&) = delete;
  ConnLoop& operator=(const ConnLoop&) = delete;

  // Starts the loop's thread.
  Error Start();

  // Accepts connections on `listen_fd` (kept open by the caller until
  // RemoveListener returns) from processes of our own user; anything else
  // is closed unanswered. Each request read whole goes to `on_request`,
  // called on the loop's thread: it must hand the work on, not do it.
  Result<uint64_t> AddListener(int listen_fd, RequestFn on_request);
  // From its return on, nothing more is accepted on that listener.
  void RemoveListener(uint64_t id);

  // Holds a seat session's connection: what the peer sends is dropped,
  // and when the peer ends the connection `on_end` runs (on the loop's
  // thread, once) and the connection is closed.
  Result<uint64_t> Hold(UniqueFd conn, std::function<void()> on_end);
  // Closes a held connection without running its `on_end`; false when it
  // has already ended.
  bool Release(uint64_t id);

  // While the handle lives, `cancel` runs (once) when the peer of `fd`
  // hangs up entirely. `fd` must stay open while the handle lives.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : loop_(o.loop_), id_(o.id_) {
      o.loop_ = nullptr;
    }
    Watch& operator=(Watch&&) = delete;
    ~Watch();

   private:
    friend class ConnLoop;
    Watch(ConnLoop* l, uint64_t id) : loop_(l), id_(id) {}
    ConnLoop* loop_ = nullptr;
    uint64_t id_ = 0;
  };
  Watch WatchHangup(int fd, CancelFunc cancel);

  // Parks the connection of a request that waits: the loop holds it,
  // costing no thread, until Unpark takes it back, its peer hangs up, or
  // `deadline` comes. In the last two cases `on_end` runs once on the
  // loop's thread with the connection and whether the peer hung up (it
  // must hand the work on). 0, and `conn` left with the caller, when the
  // loop cannot hold it.
  using ParkEnd = std::function<void(UniqueFd conn, bool hung_up)>;
  uint64_t Park(UniqueFd& conn, SteadyTime deadline, ParkEnd on_end);
  // The parked connection, taken back before its end; none when it has
  // ended already (its `on_end` has the connection).
  UniqueFd Unpark(uint64_t id);

  // After an answer that refused a request it did not read whole: shuts
  // the writing side and reads what the peer still sends (for a short
  // while), so that the peer reads the answer instead of a reset.
  void Linger(UniqueFd conn);

  // Closes every listener; connections still sending their request get
  // `grace` more, then go. Returns once none is left reading.
  void StopAccepting(Duration grace);

  // Ends the thread and closes everything still held.
  void Stop();

  // Connections whose request is still coming, for tests and benchmarks.
  size_t Reading() const;

 private:
  enum class Type { kListener, kReading, kHeld, kWatch, kLinger, kParked };
  struct Entry {
    Type type;
    int fd = -1;
    UniqueFd owned;                  // reading, held and lingering connections
    RequestFn on_request;            // listener
    std::shared_ptr<RequestFn> via;  // reading: its listener's
    std::function<void()> on_end;    // held
    CancelFunc cancel;               // watch
    ParkEnd on_park;                 // parked
    std::string buf;                 // reading
    pid_t pid = 0;
    SteadyTime deadline{};
    bool paused = false;  // listener out of descriptors
  };

  void loop();
  void wake();
  uint64_t addLocked(Entry e, uint32_t events, Error* err);
  void eraseLocked(uint64_t id);
  void setDeadlineLocked(uint64_t id, Entry& e, SteadyTime when);
  // Handles readiness of entry `id`; adds what must run unlocked to `later`.
  void onEventLocked(uint64_t id, uint32_t events,
                     std::vector<std::function<void()>>& later);
  void onTimeoutsLocked(SteadyTime now,
                        std::vector<std::function<void()>>& later);
  void acceptLocked(uint64_t id, Entry& e,
                    std::vector<std::function<void()>>& later);
  void readLocked(uint64_t id, Entry& e, uint32_t events,
                  std::vector<std::function<void()>>& later);
  // Hands a parked connection to its `on_end` and forgets it.
  void endParkedLocked(uint64_t id, Entry& e, bool hung_up,
                       std::vector<std::function<void()>>& later);
  // Reading again the connections that waited for room, while there is.
  void resumeLocked();
  void deliverLocked(uint64_t id, Entry& e, Incoming::Kind kind,
                     std::vector<std::function<void()>>& later);

  Options opts_;
  Logger log_;
  UniqueFd epoll_;
  UniqueFd event_;  // eventfd: look again, or quit
  Thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // reading connections went
  std::unordered_map<uint64_t, Entry> entries_;
  std::set<std::pair<SteadyTime, uint64_t>> deadlines_;
  uint64_t next_id_ = 1;  // 0 is the eventfd
  size_t reading_ = 0;
  size_t delivering_ = 0;              // read whole, not yet handed on
  size_t buffered_ = 0;                // bytes in reading entries' buffers
  std::deque<uint64_t> waiting_room_;  // readers paused for want of room
  bool accepting_ = true;
  bool quit_ = false;
  Duration grace_{};
  SteadyTime last_limit_log_{};
  size_t limit_unlogged_ = 0;
};

}  // namespace truvel::daemon
