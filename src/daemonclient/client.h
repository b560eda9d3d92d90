// The client of the daemon socket. Every call but OpenSession dials a
// connection of its own, writes one request line, reads one answer and
// closes; OpenSession keeps its connection as the seat session's.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "daemonclient/errors.h"
#include "daemonclient/protocol.h"

namespace truvel::daemonclient {

// A held seat session: it lives while its connection stays open. The daemon
// ends it by closing the connection (Done fires); Close ends it from here.
// Safe to use from several threads.
class Session {
 public:
  // Takes the connection, whose deadline is already clear, and has the
  // process's session watch (one thread for every session) discard what
  // the daemon sends on it until the end. If the watch cannot start, the
  // session is ended at once (Done fires).
  Session(SessionInfo info, UniqueFd conn);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the connection if Close was not called.
  ~Session();

  // What the daemon answered when it opened the session.
  const SessionInfo Info;

  // Fires once, when the connection has ended (either side).
  Signal Done() const { return done_; }

  // Closes the connection, stops watching it and returns the close's
  // error. A second call gives ErrClosed.
  truvel::Error Close();

  // Why the watch could not take the session, when it could not.
  truvel::Error WatchError() const { return watch_err_; }

 private:
  Signal done_;
  std::once_flag once_;  // fires done_ exactly once
  UniqueFd conn_;
  std::mutex mu_;  // guards closed_
  bool closed_ = false;
  uint64_t watch_ = 0;  // 0 when not watched
  truvel::Error watch_err_;
};

// A read of the stored stream: ours, for the client commands (the runtime
// never sends it). Messages after `After` whose subject matches `Subject`
// ('*' one token, '>' the rest), at most `Limit` (the daemon's page when
// 0), waiting up to `Wait` for the first one.
struct StreamReadRequest {
  std::string Subject;
  uint64_t After = 0;
  int64_t Limit = 0;
  Duration Wait{0};
};

// Settings only: any number of threads may call at once.
struct Client {
  std::string Path;
  Duration CallTimeout{0};  // 30s when zero or negative
  Duration OpenTimeout{0};  // 60s when zero or negative

  // The daemon's status; "daemon status: empty answer" when it has none.
  Result<daemonclient::Status> Status(const Context& ctx) const;

  // Opens the seat session for req.Seat and req.Scope (both required).
  Result<std::unique_ptr<Session>> OpenSession(const Context& ctx,
                                               const SessionRequest& req) const;

  // Publishes; an answer without its record gives an empty Published.
  // With `duplicate`, it is set when the daemon says that an earlier
  // message with the same Nats-Msg-Id answered instead (a key of ours).
  Result<daemonclient::Published> Publish(const Context& ctx,
                                          const PublishRequest& req,
                                          bool* duplicate = nullptr) const;

  // The daemon's status as it sent it, with the keys of ours ("env").
  Result<Json> StatusJson(const Context& ctx) const;

  // Stored messages (op "stream_read"), under the call timeout plus the
  // wait.
  Result<std::vector<Event>> StreamRead(const Context& ctx,
                                        const StreamReadRequest& req) const;

  // Waits up to `wait` (required, positive) for the seat's next inbox
  // message; nullopt when the wait ran out. Further events of the answer
  // are handed back ("nak") at once.
  Result<std::optional<Event>> Pull(const Context& ctx, std::string_view seat,
                                    Duration wait) const;

  // Acknowledges a delivery: kind "ack", "nak" or "progress".
  truvel::Error Ack(const Context& ctx, std::string_view ack_id,
                    std::string_view kind) const;

  // Adds 1 to 100 turns to an archive session.
  Result<daemonclient::Archived> SessionsPut(
      const Context& ctx, const SessionsPutRequest& req) const;

  // One page of an archive session.
  Result<daemonclient::History> SessionsGet(
      const Context& ctx, const SessionsGetRequest& req) const;

  Duration callTimeout() const;
  Duration openTimeout() const;

 private:
  Result<Response> call(const Context& ctx, const Request& req,
                        Duration timeout) const;
  // One request line as given, for what Request does not carry; the
  // answer decoded, and its text in `text`.
  Result<Response> callLine(const Context& ctx, std::string_view op,
                            const std::string& line, Duration timeout,
                            std::string* text) const;
};

// A client for the socket at `path`, with the default timeouts.
inline Client New(std::string path) { return Client{.Path = std::move(path)}; }

// One request and its answer on an open connection, under `deadline`; a
// fired ctx makes a blocked read or write return at once with ctx's error.
// A refusal becomes Refusal{op, code, error}. The connection is left open.
Result<Response> exchange(const Context& ctx, int fd, const Request& req,
                          SteadyTime deadline);

}  // namespace truvel::daemonclient
