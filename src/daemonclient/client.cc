#include "daemonclient/client.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <span>

#include "base/format.h"
#include "base/json_token.h"
#include "daemonclient/session_watch.h"
#include "daemonclient/socket.h"
#include "daemonclient/status_decode.h"

namespace truvel::daemonclient {
namespace {

using namespace std::chrono_literals;

// Bounds one answer: a page of archived turns is the largest thing the
// daemon sends.
constexpr size_t kMaxAnswer = 64 << 20;

// Finds where the first JSON value of `buf` ends, with base's tokenizer
// keeping its state between calls. Returns true when the value is complete.
struct ValueScanner {
  size_t pos = 0;
  bool started = false;
  bool scalar = false;  // a number: ends at a delimiter or the input's end
  JsonValueEnd value{1000};

  // Err when `buf` cannot begin a JSON value.
  Result<bool> Scan(const std::string& buf) {
    auto done = value.Scan(buf);
    pos = value.end();
    started = value.started();
    scalar = value.scalar();
    return done;
  }
};

// Reads at most this much a call: a status answer listing a thousand
// sessions comes in a handful of reads rather than ninety.
constexpr size_t kReadChunk = 64 << 10;

// Reads one JSON value from `fd`, straight onto the end of the text so far.
Result<std::string> readValue(const Context& ctx, int fd, SteadyTime deadline) {
  std::string buf;
  ValueScanner scan;
  for (;;) {
    auto done = scan.Scan(buf);
    if (!done) return Fail(done.error());
    if (*done) {
      buf.resize(scan.pos);
      return buf;
    }
    if (buf.size() > kMaxAnswer) {
      return Fail(
          Errorf("daemon answer longer than %d bytes", int64_t(kMaxAnswer)));
    }
    const size_t had = buf.size();
    buf.resize(had + kReadChunk);
    auto n = ReadSome(ctx, fd, std::span<char>(buf).subspan(had), deadline);
    buf.resize(n ? had + *n : had);
    if (!n) {
      if (Is(n.error(), ErrEOF)) {
        if (scan.scalar) return buf;
        if (scan.started) return Fail(ErrUnexpectedEOF);
      }
      return Fail(n.error());
    }
  }
}

// now + d, held at the far future rather than overflowing: a caller may
// well pass a wait or timeout that means "for ever".
SteadyTime deadlineAfter(Duration d) {
  SteadyTime now = SteadyClock::now();
  if (d >= SteadyTime::max() - now) return SteadyTime::max();
  return now + d;
}

Duration addCapped(Duration a, Duration b) {
  return a > Duration::max() - b ? Duration::max() : a + b;
}

Result<Response> emptyAnswer(std::string_view op) {
  return Fail(Errorf("daemon %s: empty answer", op));
}

}  // namespace

namespace {

Result<Response> exchangeLine(const Context& ctx, int fd, std::string_view op,
                              std::string line, SteadyTime deadline,
                              std::string* text_out) {
  // The reads and writes below watch ctx themselves: once it fires they
  // return at once, as if the deadline had moved into the past.
  line += '\n';
  if (truvel::Error e = WriteAll(ctx, fd, line, deadline)) {
    return Fail(ctx.Done() ? ctx.Err() : e);
  }
  auto text = readValue(ctx, fd, deadline);
  if (!text) return Fail(ctx.Done() ? ctx.Err() : text.error());
  // A status answer in the daemon's plain form is read without a tree.
  Result<Response> resp = Response{};
  if (auto fast = op == kOpStatus ? DecodeStatusAnswer(*text) : std::nullopt;
      fast) {
    resp = std::move(*fast);
  } else {
    resp = Unmarshal<Response>(*text);
  }
  if (!resp) return Fail(ctx.Done() ? ctx.Err() : resp.error());
  if (!resp->OK) {
    return Fail(Refusal(
        Error{.Op = std::string(op), .Code = resp->Code, .Msg = resp->Error}));
  }
  if (text_out) *text_out = std::move(*text);
  return resp;
}

}  // namespace

Result<Response> exchange(const Context& ctx, int fd, const Request& req,
                          SteadyTime deadline) {
  return exchangeLine(ctx, fd, req.Op, Marshal(req), deadline, nullptr);
}

Duration Client::callTimeout() const {
  return CallTimeout > Duration::zero() ? CallTimeout : Duration(30s);
}

Duration Client::openTimeout() const {
  return OpenTimeout > Duration::zero() ? OpenTimeout : Duration(60s);
}

Result<Response> Client::call(const Context& ctx, const Request& req,
                              Duration timeout) const {
  auto conn = dial(ctx, Path);
  if (!conn) return Fail(conn.error());
  auto resp = exchange(ctx, conn->get(), req, deadlineAfter(timeout));
  conn->reset();
  return resp;
}

Result<Response> Client::callLine(const Context& ctx, std::string_view op,
                                  const std::string& line, Duration timeout,
                                  std::string* text) const {
  auto conn = dial(ctx, Path);
  if (!conn) return Fail(conn.error());
  auto resp =
      exchangeLine(ctx, conn->get(), op, line, deadlineAfter(timeout), text);
  conn->reset();
  return resp;
}

Result<Json> Client::StatusJson(const Context& ctx) const {
  std::string text;
  auto resp =
      callLine(ctx, kOpStatus, Marshal(Request{.Op = std::string(kOpStatus)}),
               callTimeout(), &text);
  if (!resp) return Fail(resp.error());
  auto j = wire::Parse(text);
  if (!j) return Fail(j.error());
  const Json* st = wire::Find(*j, "status");
  if (!st || !st->is_object()) return Fail(emptyAnswer(kOpStatus).error());
  return *st;
}

Result<std::vector<Event>> Client::StreamRead(
    const Context& ctx, const StreamReadRequest& req) const {
  Json body = Json::object();
  if (!req.Subject.empty()) body["subject"] = req.Subject;
  body["after"] = req.After;
  if (req.Limit > 0) body["limit"] = req.Limit;
  if (req.Wait > Duration::zero()) body["wait_ns"] = req.Wait.count();
  Json r = {{"op", "stream_read"}, {"stream_read", std::move(body)}};
  auto resp = callLine(ctx, "stream_read", wire::Dump(r),
                       addCapped(req.Wait, callTimeout()), nullptr);
  if (!resp) return Fail(resp.error());
  return std::move(resp->Events);
}

Result<daemonclient::Status> Client::Status(const Context& ctx) const {
  auto resp = call(ctx, Request{.Op = std::string(kOpStatus)}, callTimeout());
  if (!resp) return Fail(resp.error());
  if (!resp->Status) return Fail(emptyAnswer(kOpStatus).error());
  return std::move(*resp->Status);
}

Result<daemonclient::Published> Client::Publish(const Context& ctx,
                                                const PublishRequest& req,
                                                bool* duplicate) const {
  Request r{.Op = std::string(kOpPublish)};
  r.Publish = req;
  std::string text;
  auto resp = callLine(ctx, kOpPublish, Marshal(r), callTimeout(),
                       duplicate ? &text : nullptr);
  if (!resp) return Fail(resp.error());
  if (duplicate) {
    *duplicate = false;
    if (auto j = wire::Parse(text); j) {
      if (const Json* p = wire::Find(*j, "published"); p && p->is_object()) {
        const Json* d = wire::Find(*p, "duplicate");
        *duplicate = d && d->is_boolean() && d->get<bool>();
      }
    }
  }
  if (!resp->Published) return daemonclient::Published{};
  return std::move(*resp->Published);
}

Result<std::optional<Event>> Client::Pull(const Context& ctx,
                                          std::string_view seat,
                                          Duration wait) const {
  if (wait <= Duration::zero()) {
    return Fail(truvel::Error::New(
        "pull: a wait is required (0 would wait until the caller hangs up)"));
  }
  Request r{.Op = std::string(kOpPull)};
  r.Pull = PullRequest{
      .Seat = std::string(seat), .Consumer = "auto", .Batch = 1, .Wait = wait};
  auto resp = call(ctx, r, addCapped(wait, callTimeout()));
  if (!resp) return Fail(resp.error());
  if (resp->Events.empty()) return std::optional<Event>();
  // Only one message may be in flight: the rest go back for redelivery,
  // even when the caller is leaving.
  Context keep = WithoutCancel(ctx);
  for (size_t i = 1; i < resp->Events.size(); i++) {
    (void)Ack(keep, resp->Events[i].AckID, kNak);
  }
  return std::optional<Event>(std::move(resp->Events.front()));
}

truvel::Error Client::Ack(const Context& ctx, std::string_view ack_id,
                          std::string_view kind) const {
  Request r{.Op = std::string(kOpAck)};
  r.Ack = AckRequest{.ID = std::string(ack_id), .Kind = std::string(kind)};
  auto resp = call(ctx, r, callTimeout());
  return resp ? truvel::Error() : resp.error();
}

Result<daemonclient::Archived> Client::SessionsPut(
    const Context& ctx, const SessionsPutRequest& req) const {
  if (req.Turns.empty() || req.Turns.size() > 100) {
    return Fail(truvel::Error::New("sessions_put: 1 to 100 turns"));
  }
  Request r{.Op = std::string(kOpSessionsPut)};
  r.SessionsPut = req;
  auto resp = call(ctx, r, std::max(callTimeout(), Duration(120s)));
  if (!resp) return Fail(resp.error());
  if (!resp->Archived) return Fail(emptyAnswer(kOpSessionsPut).error());
  return std::move(*resp->Archived);
}

Result<daemonclient::History> Client::SessionsGet(
    const Context& ctx, const SessionsGetRequest& req) const {
  Request r{.Op = std::string(kOpSessionsGet)};
  r.SessionsGet = req;
  auto resp = call(ctx, r, std::max(callTimeout(), Duration(120s)));
  if (!resp) return Fail(resp.error());
  if (!resp->History) return Fail(emptyAnswer(kOpSessionsGet).error());
  return std::move(*resp->History);
}

Result<std::unique_ptr<Session>> Client::OpenSession(
    const Context& ctx, const SessionRequest& req) const {
  if (req.Seat.empty() || req.Scope.empty()) {
    return Fail(
        truvel::Error::New("session: a seat session needs a seat and a scope"));
  }
  auto conn = dial(ctx, Path);
  if (!conn) return Fail(conn.error());
  Request r{.Op = std::string(kOpSession)};
  r.Session = req;
  auto resp = exchange(ctx, conn->get(), r, deadlineAfter(openTimeout()));
  if (!resp) return Fail(resp.error());  // conn closes as it goes
  if (!resp->Session) return Fail(emptyAnswer(kOpSession).error());
  const SessionInfo& info = *resp->Session;
  if (info.Seat != req.Seat || info.Env.empty()) {
    return Fail(
        Errorf("daemon session: asked for seat %q, got seat %q in env %q",
               req.Seat, info.Seat, info.Env));
  }
  auto s =
      std::make_unique<Session>(std::move(*resp->Session), std::move(*conn));
  if (truvel::Error e = s->WatchError(); e) {
    (void)s->Close();  // the connection is of no use unwatched
    return Fail(Errorf("daemon session: %v", e));
  }
  return s;
}

Session::Session(SessionInfo info, UniqueFd conn)
    : Info(std::move(info)), conn_(std::move(conn)) {
  auto id = SessionWatch::Get().Add(
      conn_.get(), [this] { std::call_once(once_, [this] { done_.Fire(); }); });
  if (id) {
    watch_ = *id;
  } else {
    watch_err_ = id.error();
    std::call_once(once_, [this] { done_.Fire(); });
  }
}

Session::~Session() { (void)Close(); }  // ErrClosed after a Close: fine

truvel::Error Session::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return ErrClosed;
  closed_ = true;
  // Unwatched before the descriptor goes, so the watch never reads a
  // number that the process has since given to another file.
  if (watch_) SessionWatch::Get().Remove(watch_);
  std::call_once(once_, [this] { done_.Fire(); });
  return conn_.Close();
}

}  // namespace truvel::daemonclient
