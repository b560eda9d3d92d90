/*
 * Carries JSON-RPC messages to and from one agent. Outgoing ones become JSON, then one compact
 * line, and are written under a lock with SIGPIPE held back. A call registers its id, sends, and
 * waits on a one-slot channel. One reading thread runs readLoop, which parses each line, gives
 * those with a method to the handler, and routes the others by id to the waiting call. When
 * reading ends, the recorded reason is published through a signal that also wakes the calls still
 * waiting.
 */
#include "drivers/acp_conn.h"

#include <signal.h>
#include <time.h>

#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "drivers/shorten.h"

namespace truvel::drivers {

namespace {

const Error errStdoutClosed = Error::New("the agent closed its stdout");

// Writes to the agent's pipe with SIGPIPE held back on this thread, so a
// vanished agent is a write error (EPIPE) and not the end of the runtime.
Error writeNoSigpipe(const Context& ctx, int fd, std::string_view data,
                     Deadline deadline) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  Error err = WriteAll(ctx, fd, data, deadline);
  // A write that failed with EPIPE leaves SIGPIPE pending on this thread, and restoring the mask
  // would deliver it at once. The zero timeout makes this a poll, so it ends as soon as none is
  // pending. A caller that had SIGPIPE blocked already keeps its pending signal.
  if (err && !sigismember(&old, SIGPIPE)) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

// Empty or unreadable text becomes null, so building a message cannot fail on it.
Json rawOrNull(const std::string& text) {
  if (text.empty()) return nullptr;
  auto j = RawJson(text);
  return j ? *j : Json(nullptr);
}

truvel::Result<rpcError> parseRPCError(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  JsonReader r(*j);
  rpcError e;
  r.Int("code", &e.Code);
  r.String("message", &e.Message);
  r.Find("data");
  if (Error err = r.Finish()) return Fail(err);
  // Taken from the raw text, not from the parsed value, so the data stays as the agent wrote it.
  auto data = RawField(text, "data");
  if (data) e.Data = std::string(*data);
  return e;
}

}  // namespace

std::string rpcError::message() const {
  if (!Data.empty() && Data != "null") {
    return Sprintf("JSON-RPC error %d: %s (%s)", Code, Message,
                   ShortenEllipsis(Data, 500));
  }
  return Sprintf("JSON-RPC error %d: %s", Code, Message);
}

Error rpcError::toError() const { return Error::Typed(*this, message()); }

Json rpcError::ToJson() const {
  Json j = Json::object();
  j["code"] = Code;
  j["message"] = Message;
  if (!Data.empty()) j["data"] = rawOrNull(Data);
  return j;
}

Json rpcRequest::ToJson() const {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  j["id"] = ID;
  j["method"] = Method;
  j["params"] = Params;
  return j;
}

Json rpcNotification::ToJson() const {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  j["method"] = Method;
  j["params"] = Params;
  return j;
}

Json rpcResponse::ToJson() const {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  // The id goes back as the JSON it came in: 7 stays a number and "7" a string, so the agent can
  // match it.
  j["id"] = rawOrNull(ID);
  if (Result) j["result"] = *Result;
  if (Error) j["error"] = Error->ToJson();
  return j;
}

truvel::Result<rpcIn> parseRPCIn(std::string_view line) {
  auto members = RawMembers(line);
  if (!members) return Fail(members.error());
  rpcIn in;
  // Keys match without regard to case; the last match wins.
  for (const auto& m : *members) {
    if (KeyFoldEqual(m.key, "id")) {
      in.ID = std::string(m.value);
    } else if (KeyFoldEqual(m.key, "method")) {
      auto j = ParseJson(m.value);
      if (!j) return Fail(j.error());
      // A lone null method leaves Method empty, so readLoop treats the message as a reply.
      if (j->is_null()) continue;
      if (!j->is_string()) {
        return Fail(
            Errorf("field \"method\": want string, got %s", JsonTypeName(*j)));
      }
      in.Method = j->get<std::string>();
    } else if (KeyFoldEqual(m.key, "params")) {
      in.Params = std::string(m.value);
    } else if (KeyFoldEqual(m.key, "result")) {
      in.Result = std::string(m.value);
    } else if (KeyFoldEqual(m.key, "error")) {
      if (m.value == "null") {
        in.Error.reset();
        continue;
      }
      auto e = parseRPCError(m.value);
      if (!e) return Fail(Errorf("field \"error\": %w", e.error()));
      in.Error = std::move(*e);
    }
  }
  return in;
}

rpcResponse methodNotFound(const rpcIn& req) {
  rpcResponse r;
  r.ID = req.ID;
  r.Error = rpcError{-32601, "method not found: " + req.Method, ""};
  return r;
}

Error acpConn::send(const Json& msg, const Context& ctx, size_t* sent) {
  std::string line = DumpCompact(msg);
  line.push_back('\n');
  if (sent) *sent = line.size();
  Deadline deadline;
  {
    // The deadline is copied before waiting for wmu_, so a later change applies only to sends that
    // have not reached this point.
    std::lock_guard<std::mutex> l(dmu_);
    deadline = deadline_;
  }
  std::lock_guard<std::mutex> l(wmu_);
  return writeNoSigpipe(ctx, w_, line, deadline);
}

void acpConn::setWriteDeadline(std::optional<SteadyTime> d) {
  std::lock_guard<std::mutex> l(dmu_);
  deadline_ = d;
}

Error acpConn::err() const { return done_.Fired() ? err_ : Error(); }

Error acpConn::call(const Context& ctx, std::string_view method,
                    const Json& params, const Decode& decode, size_t* sent) {
  int64_t id = nextID_.fetch_add(1) + 1;
  Chan<rpcIn> reply(1);
  {
    // Registered before the request is sent, since the reply may be read before send returns.
    std::lock_guard<std::mutex> l(mu_);
    pending_.emplace(id, reply);
  }
  // Removes the entry on every way out; a reply that comes after that finds no id in route and is
  // dropped.
  struct Unregister {
    acpConn* c;
    int64_t id;
    ~Unregister() {
      std::lock_guard<std::mutex> l(c->mu_);
      c->pending_.erase(id);
    }
  } unregister{this, id};

  rpcRequest req{id, std::string(method), params};
  if (Error e = send(req.ToJson(), ctx, sent)) {
    if (ctx.Done()) return ctx.Cause();
    return Errorf("acp %s: %w", method, e);
  }
  std::optional<rpcIn> got;
  int which = Select({OnRecv(reply, &got), On(ctx), On(done_)});
  if (which == 1) return ctx.Cause();
  if (which == 2) {
    // The reply may have been routed just before the connection ended, so it is looked for once
    // more before the call fails.
    got = reply.TryRecv();
    if (!got) return Errorf("acp %s: %w", method, err_);
  }
  if (got->Error) return Errorf("acp %s: %w", method, got->Error->toError());
  if (decode && !got->Result.empty() && got->Result != "null") {
    auto j = ParseJson(got->Result);
    Error e = j ? decode(*j) : j.error();
    if (e) return Errorf("acp %s: its result: %w", method, e);
  }
  return {};
}

void acpConn::route(rpcIn msg) {
  if (!msg.hasID()) return;
  auto j = ParseJson(msg.ID);
  if (!j || !j->is_number_integer()) return;
  int64_t id = 0;
  if (j->is_number_unsigned()) {
    uint64_t u = j->get<uint64_t>();
    // An id such as 9223372036854775808, one above INT64_MAX, would not fit the signed key; no
    // call can have it.
    if (u > uint64_t(INT64_MAX)) return;
    id = int64_t(u);
  } else {
    id = j->get<int64_t>();
  }
  std::lock_guard<std::mutex> l(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // TrySend does not wait for room, so the reading thread is not held up here with mu_ locked.
  it->second.TrySend(std::move(msg));  // a second reply is dropped
}

void acpConn::readLoop(const Context& ctx, int r, const Handler& h) {
  LineReader lines(r, kMaxRPCLine, kRPCReadBuffer);
  Error why;
  for (;;) {
    auto line = lines.ReadLine(ctx);
    if (!line) {
      if (!Is(line.error(), ErrEOF)) {
        why = ctx.Done() ? ctx.Cause() : line.error();
      }
      break;
    }
    std::string_view text = TrimSpace(*line);
    if (text.empty()) continue;
    // Starts as a failure, so a line that does not open with a brace takes the same logged path as
    // one that does not parse.
    truvel::Result<rpcIn> msg = Fail(Error());
    if (text.starts_with("{")) msg = parseRPCIn(text);
    if (!msg) {
      log_.Debug("acp: a line on the agent's stdout that is not JSON-RPC",
                 {{"line", ShortenEllipsis(text, 200)}});
      continue;
    }
    if (!msg->Method.empty()) {
      // A handler must not wait in call() on this connection: its reply could only be read by this
      // same loop.
      h(*msg);
      continue;
    }
    route(std::move(*msg));
  }
  // Must be set before the signal is raised, because call and err() read it without a lock once
  // done_ has fired.
  err_ = why ? why : errStdoutClosed;
  done_.Fire();
}

}  // namespace truvel::drivers
