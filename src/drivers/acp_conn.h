// The link to one ACP agent: JSON-RPC 2.0, one JSON object per line, written
// to the agent's standard input and read from its standard output. The
// runtime's calls are matched with the agent's replies by id; the agent's
// own requests and notifications go to a handler on the reading thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/log.h"

namespace truvel::drivers {

// The longest line read from an agent, and the buffer reading starts with.
inline constexpr size_t kMaxRPCLine = 4194304;
inline constexpr size_t kRPCReadBuffer = 64 * 1024;

// The error object of a JSON-RPC reply. As an Error (toError) its text is
// "JSON-RPC error %d: %s", with " (%s)" and the data (shortened at 500
// bytes) when there is data other than null; As<rpcError> finds it.
struct rpcError {
  int64_t Code = 0;
  std::string Message;
  std::string Data;  // raw JSON; empty when absent

  std::string message() const;
  Error toError() const;
  Json ToJson() const;
};

// A call from the runtime.
struct rpcRequest {
  int64_t ID = 0;
  std::string Method;
  Json Params;  // null when absent
  Json ToJson() const;
};

// A message from the runtime that expects no reply.
struct rpcNotification {
  std::string Method;
  Json Params;
  Json ToJson() const;
};

// The runtime's reply to a request of the agent: exactly one of Result and
// Error is set.
struct rpcResponse {
  std::string ID;  // the request's id as the agent wrote it (raw JSON)
  std::optional<Json> Result;
  std::optional<rpcError> Error;
  Json ToJson() const;
};

// Any message read from the agent. Raw fields hold the value's JSON text,
// empty when the key is absent.
struct rpcIn {
  std::string ID;
  std::string Method;
  std::string Params;
  std::string Result;
  std::optional<rpcError> Error;

  // An id that is present and not null.
  bool hasID() const { return !ID.empty() && ID != "null"; }
};

// Reads one line as an rpcIn; fails when it is not a JSON object of that
// shape.
truvel::Result<rpcIn> parseRPCIn(std::string_view line);

// The reply to a request whose method the runtime does not serve.
rpcResponse methodNotFound(const rpcIn& req);

class acpConn {
 public:
  // Handles one request or notification of the agent, on the reading
  // thread; the next line is read only when it returns.
  using Handler = std::function<void(const rpcIn&)>;
  // Reads a call's result; its error becomes "acp %s: its result: %w".
  using Decode = std::function<Error(const Json&)>;

  // `w`, the runtime's end of the agent's standard input (non-blocking),
  // is not owned and must stay open while the connection is used.
  acpConn(int w, Logger log) : w_(w), log_(std::move(log)) {}
  acpConn(const acpConn&) = delete;
  acpConn& operator=(const acpConn&) = delete;

  // Writes one message as a whole line. `ctx` may interrupt a write that
  // the agent does not take.
  Error send(const Json& msg, const Context& ctx = Context(),
             size_t* sent = nullptr);

  // Sends a request and waits for its reply, the end of the connection or
  // ctx (whose cause is returned). `decode` (optional) receives a result
  // that is present and not null. `sent` (optional) receives the length of
  // the request's line once it is made.
  Error call(const Context& ctx, std::string_view method, const Json& params,
             const Decode& decode = {}, size_t* sent = nullptr);

  // Reads `r` (the agent's standard output, not owned) until it ends or
  // ctx fires, routing replies and handing the rest to `h`; then records
  // why and raises done(). Call once, on a thread of its own.
  void readLoop(const Context& ctx, int r, const Handler& h);

  // Raised once reading has ended; err() says why.
  const Signal& done() const { return done_; }
  Error err() const;

  // A deadline for every later write; nullopt clears it.
  void setWriteDeadline(std::optional<SteadyTime> d);

 private:
  void route(rpcIn msg);

  const int w_;
  Logger log_;
  std::mutex wmu_;  // makes each line's write whole
  std::mutex dmu_;  // a leaf: the deadline is set while a write may hang
  std::optional<SteadyTime> deadline_;  // guarded by dmu_
  std::atomic<int64_t> nextID_{0};
  std::mutex mu_;
  std::map<int64_t, Chan<rpcIn>> pending_;  // guarded by mu_
  Signal done_;
  Error err_;  // written before done_ is raised, read only after
};

}  // namespace truvel::drivers
