// The daemon's two stores, each behind an interface so that a back end can
// be swapped without touching the operations: the messaging store (streams
// of messages with duplicate detection, and durable pull consumers with
// explicit acknowledgement) and the archive (conversation sessions of
// numbered turns).
//
// The messaging interface follows the shape of a JetStream deployment on
// purpose: a stream captures subjects, a Nats-Msg-Id within the duplicate
// window is stored once, a consumer is durable, pulls in stream order,
// needs an explicit ack, redelivers after its AckWait, and takes "nak" and
// "in progress". The embedded SQLite store is the default implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "daemon/subject.h"
#include "daemon/ticker.h"

namespace truvel::daemon {

// Message headers: each key keeps its values in order.
using Header = std::map<std::string, std::vector<std::string>>;

// The errors the stores return; operations map them to wire codes.
extern const Error ErrNoStream;      // no stream captures the subject
extern const Error ErrNoMessage;     // ack id unknown, settled or expired
extern const Error ErrNoConsumer;    // the consumer was never added
extern const Error ErrNotFound;      // archive session unknown
extern const Error ErrSessionTaken;  // archive session owned by another
extern const Error ErrTurnConflict;  // other turns at these seqs
extern const Error ErrStoreClosed;   // the store was closed

// A message offered to a stream.
struct Message {
  std::string subject;
  Header header;
  std::string data;
  Time time;
  std::string sender;  // the sender's SPIFFE ID; empty for none
  bool verified = false;
};

// A message as a stream holds it.
struct StoredMessage {
  std::string stream;
  uint64_t seq = 0;
  Message msg;
};

// What a publish to a stream answers.
struct PubAck {
  std::string stream;
  uint64_t seq = 0;
  bool duplicate = false;  // an earlier message with the same id answers
};

// A durable pull consumer over one stream.
struct ConsumerConfig {
  std::string name;     // durable name: letters, digits, '-' and '_'
  std::string stream;   // the stream it reads
  std::string filter;   // subject filter ('*' one token, '>' the rest)
  Duration ack_wait{};  // how long a delivery stays out unacknowledged
};

// One delivery of a stored message to a consumer.
struct Delivery {
  StoredMessage stored;
  std::string ack_id;      // unique to this delivery
  uint64_t delivered = 0;  // 1 on the first delivery
};

enum class AckKind { kAck, kNak, kProgress };

// Where a message store lives, as status reports it. Never carries a
// secret: URLs come without their user, password or token.
struct NetworkInfo {
  std::string network = "embedded";
  std::string url = "embedded";  // the server in use, else the first given
  bool connected = true;
  std::string last_error;  // the connection's last error; empty for none
};

class MessageStore {
 public:
  virtual ~MessageStore() = default;

  // Whether some stream captures `subject`.
  virtual bool Captures(std::string_view subject) const = 0;

  // Stores `m` in the stream that captures its subject (ErrNoStream when
  // none does). With a non-empty `msg_id` that a message stored within the
  // duplicate window already carries, nothing is stored and that message's
  // stream and sequence come back with `duplicate` set. Returns only once
  // the message is on stable storage.
  virtual Result<PubAck> Publish(const Message& m, std::string_view msg_id) = 0;

  // The stored messages of `stream` after sequence `after` whose subject
  // matches `filter`, at most `limit`, in sequence order, and no more than
  // fit in `max_bytes` as an answer (EventBound of limits.h; the first one
  // always comes). When there is none, waits up to `wait` (or until `ctx`
  // fires) for the first one. Touches only the messages it returns, and
  // never keeps publishers waiting while it reads.
  virtual Result<std::vector<StoredMessage>> Read(
      const Context& ctx, std::string_view stream, std::string_view filter,
      uint64_t after, size_t limit, Duration wait,
      size_t max_bytes = SIZE_MAX) = 0;

  // Creates the durable consumer, or updates its filter and ack wait. Its
  // delivery state (counts, settlements) is kept across restarts.
  virtual Error AddConsumer(const ConsumerConfig& c) = 0;

  // Up to `batch` messages of the consumer that are neither settled nor out
  // with a live delivery, in stream order, each delivered once more, and no
  // more than fit in `max_bytes` as an answer (the first always comes).
  // When there is none, waits up to `wait` (or until `ctx` fires) for one;
  // an empty list means the wait ran out.
  virtual Result<std::vector<Delivery>> Fetch(const Context& ctx,
                                              std::string_view consumer,
                                              size_t batch, Duration wait,
                                              size_t max_bytes = SIZE_MAX) = 0;

  // kAck settles the delivery for good; kNak makes the message available
  // again at once; kProgress restarts its ack wait. ErrNoMessage when the
  // ack id is unknown, already settled, or its wait has passed, and when
  // `consumer` is given and the delivery is another consumer's.
  virtual Error Ack(std::string_view ack_id, AckKind kind,
                    std::string_view consumer = {}) = 0;

  // The store's network as it is now; an embedded store is always there.
  virtual NetworkInfo Network() { return {}; }

  // Wakes every waiting Read and Fetch (they answer what they have) and
  // closes the back end; later calls fail with ErrStoreClosed.
  virtual void Close() = 0;

  // The real time at which the first delivery out of `consumer` passes its
  // ack wait, when one is out: its message is available again then.
  virtual std::optional<SteadyTime> NextRedelivery(std::string_view consumer) {
    (void)consumer;
    return std::nullopt;
  }

  // How often a waiting pull must look again when it was told of no
  // change: a store that cannot tell every redelivery (one whose ack waits
  // run elsewhere) says how long it may go unseen.
  virtual Duration LookEvery() const { return Duration::max(); }

  // Tells `fn` of each change that may make messages available: the
  // subject of a message stored, the filter of a consumer whose delivery
  // came back, or "" for anything (the ack-wait clock jumped). Called
  // outside the store's locks, on the thread that made the change; `fn`
  // must not wait. Null stops the telling.
  using Watcher = std::function<void(std::string_view subject)>;
  void SetWatcher(Watcher fn) {
    auto p = fn ? std::make_shared<const Watcher>(std::move(fn)) : nullptr;
    std::lock_guard lock(watch_mu_);
    watcher_ = std::move(p);
  }

 protected:
  void Changed(std::string_view subject) const {
    std::shared_ptr<const Watcher> w;
    {
      std::lock_guard lock(watch_mu_);
      w = watcher_;
    }
    if (w) (*w)(subject);
  }

 private:
  mutable std::mutex watch_mu_;
  std::shared_ptr<const Watcher> watcher_;
};

// One turn of an archive session.
struct ArchiveTurn {
  int64_t seq = 0;
  Time at;
  std::string role;
  std::string body;
  std::string meta;  // raw JSON text, empty when absent
};

struct ArchiveSession {
  std::string id;
  std::string seat;   // the owning seat
  std::string owner;  // "<machine>/<seat>" of the first writer
  Time started_at;
  Time last_at;
};

struct PutResult {
  int64_t inserted = 0;
  int64_t duplicates = 0;
};

struct HistoryPage {
  ArchiveSession session;
  std::vector<ArchiveTurn> turns;
  bool has_next = false;
  int64_t next = 0;
};

class ArchiveStore {
 public:
  virtual ~ArchiveStore() = default;

  // Adds turns to session `id`, created for `seat` with `owner` when new.
  // ErrSessionTaken when another seat holds it; ErrTurnConflict
  // (and nothing inserted) when a seq holds another role or body. Durable
  // on return.
  virtual Result<PutResult> Put(std::string_view id, std::string_view seat,
                                std::string_view owner,
                                const std::vector<ArchiveTurn>& turns,
                                Time now) = 0;

  // The session's turns in seq order: every one when `all`, otherwise
  // those after `after` (none given: from the first), at most `limit`, with
  // `next` set when more remain. ErrNotFound for an unknown session.
  virtual Result<HistoryPage> Get(std::string_view id, bool all,
                                  std::optional<int64_t> after,
                                  size_t limit) = 0;

  virtual void Close() = 0;
};

// A stream of the embedded store: the subjects it captures, and those of
// which it keeps only the newest message per subject.
struct StreamConfig {
  std::string name;
  std::vector<std::string> subjects;
  std::vector<std::string> keep_last;
};

// The stream the daemon keeps: every subject under "seats.", and of each
// status subject only the newest message.
inline constexpr std::string_view kSeatsStream = "SEATS";
StreamConfig SeatsStream();

// The embedded stores. The database file is created with mode 0600.
struct SqliteOptions {
  std::string path;              // the database file
  const Clock* clock = nullptr;  // SystemClock() when null: stored times
  // The clock of ack waits and waits for messages; SteadyTimeSource()
  // when null.
  Ticker* ticker = nullptr;
  Duration duplicate_window = std::chrono::minutes(2);
  std::vector<StreamConfig> streams = {SeatsStream()};
};
Result<std::unique_ptr<MessageStore>> OpenSqliteMessageStore(
    const SqliteOptions& opts);
Result<std::unique_ptr<ArchiveStore>> OpenSqliteArchiveStore(
    const std::string& path);

}  // namespace truvel::daemon
