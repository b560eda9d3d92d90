// The daemon's socket server: the main socket, the per-session sockets of
// open seat sessions, and the operations they answer.
//
// One loop thread watches every listener and every connection whose request
// is still coming (a request line must arrive within `request_timeout`), and
// every held seat-session connection; a complete request goes to a worker
// of one small pool. A request that must wait for messages (pull,
// stream_read) is parked in the loop, holding no thread, until a change to
// the store that can feed it, its wait's end, or its caller's hang-up.
// Idle connections, held sessions and parked waits take no thread, so they
// never keep others out. Every thread is joined by Stop.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/log.h"
#include "daemon/conn_loop.h"
#include "daemon/limits.h"
#include "daemon/store.h"
#include "daemon/wait_list.h"
#include "daemon/worker_pool.h"
#include "daemonclient/protocol.h"

namespace truvel::daemon {

struct ServerOptions {
  std::string socket_path;
  std::string env = "local";
  std::string tenant;  // the user's login name when empty
  std::string trust_domain = "local";
  std::string login;    // the user's login name; looked up when empty
  std::string machine;  // the host name; looked up when empty
  Duration ack_wait = std::chrono::minutes(5);
  // How long the store keeps a Nats-Msg-Id: a seat session may not ask for
  // an ack wait longer than this (a message coming back after it could be
  // answered twice). Zero: no check.
  Duration duplicate_window{};
  // How long a connection may take to send its request line.
  Duration request_timeout = std::chrono::seconds(5);
  // The largest data of a publish; the other limits follow (limits.h).
  size_t max_payload = kDefaultMaxPayload;
  // Bytes of unfinished requests held at once; 0: four request lines, and
  // at least 64 MiB.
  size_t max_buffered = 0;
  Logger log;
};

class Server {
 public:
  // `messages` must outlive the server; `archive` too, or null when the
  // daemon keeps no archive (sessions_put and sessions_get then answer
  // sessions_unconfigured).
  Server(ServerOptions opts, MessageStore* messages, ArchiveStore* archive);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the socket (its folder 0700, refusing an unsafe one; the socket
  // 0600; a live daemon on the path is an error, a stale socket file is
  // replaced) and starts accepting.
  Error Start();

  // Stops accepting, lets requests in flight finish (pull waits end early),
  // ends every session by closing its connection, joins every thread and
  // removes the sockets. Idempotent.
  void Stop();

  const std::string& socket_path() const { return opts_.socket_path; }

  // Requests waiting now (pull, stream_read), and the worker threads
  // alive, for tests and benchmarks.
  size_t Waiting() const { return waits_->Size(); }
  // Connections whose request line is still coming.
  size_t Pending() const { return loop_.Reading(); }
  size_t Threads() const;

 private:
  // Who speaks on a connection: the user on the main socket, a seat on its
  // session socket.
  struct Identity {
    std::string seat;  // empty: the user
    std::string spiffe_id;
  };
  struct SeatSession;
  // A pull or stream_read that may have to wait.
  struct Wait {
    UniqueFd conn;
    bool pull = true;
    std::string seat, consumer;  // a pull's
    std::string filter;          // the subjects that can feed it
    size_t batch = 1;            // a pull's batch, a read's limit
    uint64_t after = 0;          // a read's
    SteadyTime until{};
    int misses = 0;  // wake-ups in a row that found nothing
  };

  // ---- server.cc ----
  // On the loop's thread: hands a request to a worker.
  void incoming(Incoming in, const Identity& who);
  void serveRequest(Incoming in, const Identity& who);
  Error writeAnswer(int fd, const daemonclient::Json& answer);
  Error writeLine(int fd, std::string line);  // one JSON text

  // ---- ops.cc ----
  // Whether the op may wait long (it is then parked while it waits).
  static bool waits(const daemonclient::Request& req);
  // Answers one request other than "session" and the waiting ones. A
  // null answer was written already.
  daemonclient::Json handle(const daemonclient::Request& req,
                            const Identity& who, int fd);
  // Written whole: its session list is spliced in as text.
  std::string opStatus();
  daemonclient::Json opPublish(const daemonclient::PublishRequest& p,
                               const Identity& who);
  // A pull or stream_read: a refusal, or null with `w` made.
  daemonclient::Json opPull(const daemonclient::PullRequest& p,
                            const Identity& who, std::shared_ptr<Wait>& w);
  daemonclient::Json opAck(const daemonclient::AckRequest& a,
                           const Identity& who);
  daemonclient::Json opSessionsPut(const daemonclient::SessionsPutRequest& p,
                                   const Identity& who);
  daemonclient::Json opSessionsGet(const daemonclient::SessionsGetRequest& g,
                                   const Identity& who);
  daemonclient::Json opStreamRead(const daemonclient::Json& raw,
                                  const Identity& who,
                                  std::shared_ptr<Wait>& w);

  // ---- parked.cc ----
  // Looks for what `w` waits for; answers it, or parks it until a change
  // that may feed it, its wait's end or its caller's hang-up.
  void runWait(std::shared_ptr<Wait> w);
  // Runs `w` again on a worker (it was woken or its deadline came).
  void resumeWait(std::shared_ptr<Wait> w);
  void answerPull(Wait& w, Result<std::vector<Delivery>> got);

  // ---- session.cc ----
  // Opens the session, answers it on `conn` and hands the connection to
  // the loop, which holds it until either side ends it.
  void serveSession(UniqueFd conn, const daemonclient::SessionRequest& req,
                    pid_t pid, const Identity& who);
  void endSession(const std::shared_ptr<SeatSession>& s);
  // The context of the seat's live session (it fires when the session
  // ends), or none.
  std::optional<Context> sessionContext(const std::string& seat);
  // The open sessions as the JSON list that status answers, each with the
  // store's network `net` as it is now.
  std::string sessionsJson(const NetworkInfo& net);
  std::string consumerName(std::string_view seat) const;
  std::string inboxSubject(std::string_view seat) const;

  std::string userSpiffe() const;
  std::string seatSpiffe(std::string_view seat) const;

  ServerOptions opts_;
  Limits limits_;
  MessageStore* messages_;
  ArchiveStore* archive_;
  Logger log_;

  Context stop_ctx_;
  CancelFunc stop_;
  ConnLoop loop_;
  WorkerPool quick_;                 // every request runs here
  std::shared_ptr<WaitList> waits_;  // shared with the store's watcher
  UniqueFd listen_fd_;
  FileInfo listen_info_{};  // the socket file we made, to remove only it
  bool started_ = false;
  std::once_flag stopped_;

  std::mutex sessions_mu_;
  std::map<std::string, std::shared_ptr<SeatSession>> sessions_;  // by seat
};

// The answer of a refusal: "ok" false with the text and the code.
daemonclient::Json Refuse(std::string_view code, std::string msg);

// The event a stored message is on the wire (without its delivery).
daemonclient::Event ToEvent(const StoredMessage& m);

// The codes of ours that the daemon link leaves to the daemon.
inline constexpr std::string_view kCodeBadRequest = "bad_request";

}  // namespace truvel::daemon
