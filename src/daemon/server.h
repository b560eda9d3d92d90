// The daemon's socket server: the main socket, the per-session sockets of
// open seat sessions, and the operations they answer.
//
// One loop thread watches every listener and every connection whose request
// is still coming (a request line must arrive within `request_timeout`), and
// every held seat-session connection; a complete request goes to a worker.
// Quick operations share a small pool; the waiting ones (pull, stream_read)
// a larger one of at most `max_connections` threads. Idle connections and
// held sessions take no thread, so they never keep others out. Every thread
// is joined by Stop.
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
  // Requests that wait (pull, stream_read) answered at once; more wait for
  // one to end.
  size_t max_connections = 1024;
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
  size_t Waiting() const { return waiting_.load(); }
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

  // ---- server.cc ----
  // On the loop's thread: hands a request to a worker.
  void incoming(Incoming in, const Identity& who);
  void serveRequest(Incoming in, const Identity& who);
  Error writeAnswer(int fd, const daemonclient::Json& answer);
  Error writeLine(int fd, std::string line);  // one JSON text

  // ---- ops.cc ----
  // Whether the op may wait long (it then runs on the waiting pool).
  static bool waits(const daemonclient::Request& req);
  // Answers one request other than "session". `raw` is the request as
  // parsed; `req` its decoded form. A null answer was written already.
  daemonclient::Json handle(const daemonclient::Json& raw,
                            const daemonclient::Request& req,
                            const Identity& who, int fd);
  // Written whole: its session list is spliced in as text.
  std::string opStatus();
  daemonclient::Json opPublish(const daemonclient::PublishRequest& p,
                               const Identity& who);
  daemonclient::Json opPull(const daemonclient::PullRequest& p,
                            const Identity& who, int fd);
  daemonclient::Json opAck(const daemonclient::AckRequest& a,
                           const Identity& who);
  daemonclient::Json opSessionsPut(const daemonclient::SessionsPutRequest& p,
                                   const Identity& who);
  daemonclient::Json opSessionsGet(const daemonclient::SessionsGetRequest& g,
                                   const Identity& who);
  daemonclient::Json opStreamRead(const daemonclient::Json& raw,
                                  const Identity& who, int fd);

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
  WorkerPool quick_;  // every request starts here
  WorkerPool slow_;   // pulls and stream reads
  std::atomic<size_t> waiting_{0};
  UniqueFd listen_fd_;
  FileInfo listen_info_{};  // the socket file we made, to remove only it
  bool started_ = false;
  std::once_flag stopped_;

  std::mutex sessions_mu_;
  std::map<std::string, std::shared_ptr<SeatSession>> sessions_;  // by seat
};

// The answer of a refusal: "ok" false with the text and the code.
daemonclient::Json Refuse(std::string_view code, std::string msg);

// The codes of ours that the daemon link leaves to the daemon.
inline constexpr std::string_view kCodeBadRequest = "bad_request";

}  // namespace truvel::daemon
