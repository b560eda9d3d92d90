// The control server: accepts connections of this user on a Listener and
// hands each attachment or binding to a Backend (the supervisor).
//
// A connection's first line is an "attach" or a "bind" request. A bind gets
// one reply and is closed. An attachment gets the "attached" reply, then
// the seat's events from its Subscription, while a reader task serves its
// "prompt", "permit" and "detach" requests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/log.h"
#include "base/thread.h"
#include "control/outbox.h"
#include "control/protocol.h"
#include "control/socket.h"

namespace truvel::control {

// Limits of a connection.
inline constexpr size_t kReadBuffer = 64 << 10;
inline constexpr Duration kFirstLineTimeout = std::chrono::seconds(10);
inline constexpr Duration kWriteTimeout = std::chrono::seconds(10);

// One client's attachment to a seat. All operations may be called from
// any thread.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // Ends the attachment; idempotent. What was put on Events() before stays
  // there to be written.
  virtual void Close() = 0;
  // The lines for this client, in order. The backend closes the outbox
  // when the attachment ends on its side (after a fatal "error" line).
  virtual Outbox Events() = 0;
  // Answers a waiting permission question.
  virtual Error Permit(const std::string& id, const std::string& option) = 0;
  // Submits a prompt. On success its "turn.queued" reply (with "re"
  // "prompt") is on Events() already, ahead of every event of the turn; an
  // error is the refusal, for the server to reply.
  virtual Error Prompt(const std::string& text) = 0;
  // Puts the reply to one of this client's requests on Events(), after
  // everything put there before. An error when the attachment has ended or
  // the client is too far behind (it is detached then).
  virtual Error Reply(Event e) = 0;
};

// A new attachment and its "attached" reply.
struct Attachment {
  std::shared_ptr<control::Subscription> Subscription;
  Event Reply;
};

// What the server serves. Called from connection tasks, several at once.
class Backend {
 public:
  virtual ~Backend() = default;
  // Joins a seat; Reply is the "attached" event.
  virtual Result<Attachment> Attach(const std::string& seat,
                                    const std::string& thread,
                                    const std::string& resume) = 0;
  // Binds a thread; the reply is the "bound" event.
  virtual Result<Event> Bind(const std::string& seat,
                             const Binding& binding) = 0;
};

// One connection's writer: writes from the pump and the reader task are
// serialized here, each under a 10-second deadline.
class conn {
 public:
  conn(UniqueFd fd, Context ctx, const Clock* clock)
      : fd_(std::move(fd)), ctx_(std::move(ctx)), clock_(clock) {}

  // Sets a zero time to now and writes the event as one line.
  Error write(Event e);
  // Writes one encoded line.
  Error writeLine(std::string_view line);
  // Writes an "error" event with `text` and "fatal" true.
  Error fail(const std::string& text);

  int fd() const { return fd_.get(); }
  const Context& ctx() const { return ctx_; }

 private:
  UniqueFd fd_;
  Context ctx_;  // fires when the server closes the connection
  const Clock* clock_;
  std::mutex mu_;
};

class Server {
 public:
  // `backend` must outlive the server. `clock` stamps events without a
  // time (the system clock when null).
  Server(Backend* backend, Logger log, const Clock* clock = nullptr);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Close.
  ~Server();

  // How long a new connection may take to send its first line (10 seconds
  // unless set); call before Serve.
  void SetFirstLineTimeout(Duration d) { first_line_timeout_ = d; }

  // Accepts connections until the listener is closed (no error) or accept
  // fails for good (that error). Running out of descriptors or memory is
  // not for good: it is logged once, and accepting goes on after a pause
  // that grows while it lasts. Each connection is served by a task of its
  // own; when the system refuses a thread for one, that connection is
  // closed and the server goes on. A closed server closes new connections
  // at once.
  Error Serve(Listener& listener);

  // Closes the server, lets connection tasks finish for up to `timeout`,
  // then closes what is left (Close).
  void Shutdown(Duration timeout);
  // Closes the server and every open connection, and waits for every
  // connection task. Neither this nor Shutdown closes the listener: its
  // owner does, first.
  void Close();

 private:
  struct task {
    Thread thread;
    CancelFunc cancel;
    bool done = false;
  };

  void serveConn(UniqueFd fd, Context ctx);
  // Serves a first request of "ps" or "reload" (live_server.cc); false
  // for any other op.
  bool serveLive(conn& c, const Request& req, const Context& ctx);
  // The reader task of an attached connection.
  void serveRequests(LineReader& lines, Subscription& sub, const Context& ctx);
  // Joins the tasks that have ended.
  void reap();

  Backend* const backend_;
  const Logger log_;
  const Clock* const clock_;
  Duration first_line_timeout_ = kFirstLineTimeout;

  // Fires when the server closes: ends the pauses of Serve.
  std::pair<Context, CancelFunc> closing_ = WithCancel(Context());

  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;             // guarded by mu_
  uint64_t next_ = 0;               // guarded by mu_
  std::map<uint64_t, task> tasks_;  // guarded by mu_
  int running_ = 0;                 // tasks not done; guarded by mu_
};

}  // namespace truvel::control
