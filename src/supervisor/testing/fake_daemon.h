// A stand-in for the daemon's operations, for the supervisor's tests: seat
// sessions on real socket pairs (ending one is closing its far end), inbox
// messages handed to Pull through a queue, and every publication and
// acknowledgement recorded. Replies can be scripted per operation.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/fd.h"
#include "base/format.h"
#include "daemonclient/errors.h"
#include "daemonclient/names.h"
#include "supervisor/daemon.h"

namespace truvel::supervisor::testing {

namespace dc = daemonclient;

// A refusal as the daemon client returns it.
inline Error Refused(std::string op, std::string code, std::string msg = "no") {
  return dc::Refusal(
      {.Op = std::move(op), .Code = std::move(code), .Msg = std::move(msg)});
}

struct AckCall {
  std::string id;
  std::string kind;
};

class FakeDaemon : public Daemon {
 public:
  FakeDaemon() = default;
  ~FakeDaemon() override { EndSessions(); }

  // ---- scripting ----
  // Errors the next OpenSession calls return, in order, before sessions open.
  void FailOpens(std::vector<Error> errs) { append(openErrs_, errs); }
  // Answers every Publish (after it is recorded); default: published.
  void OnPublish(
      std::function<Result<dc::Published>(const dc::PublishRequest&)> fn) {
    set(onPublish_, std::move(fn));
  }
  // Answers every Ack (after it is recorded); default: success.
  void OnAck(std::function<Error(const AckCall&)> fn) {
    set(onAck_, std::move(fn));
  }
  // Errors the next Pull calls return, in order.
  void FailPulls(std::vector<Error> errs) { append(pullErrs_, errs); }
  // A message for the next Pull.
  void Deliver(dc::Event ev) { (void)inbox_.TrySend(std::move(ev)); }
  // Ends every open session, as a daemon that went away does.
  void EndSessions() {
    std::vector<UniqueFd> peers;
    {
      std::lock_guard<std::mutex> l(mu_);
      peers.swap(peers_);
    }
    peers.clear();
  }
  // The env and tenant of the sessions it opens.
  std::string env = "dev";
  std::string tenant = "acme";

  // ---- what it saw ----
  int Opens() const { return get(opens_); }
  int OpenAttempts() const { return get(attempts_); }
  std::vector<dc::SessionRequest> OpenRequests() const {
    return get(openReqs_);
  }
  std::vector<dc::PublishRequest> Publishes() const { return get(pubs_); }
  std::vector<AckCall> Acks() const { return get(acks_); }
  int Pulls() const { return get(pulls_); }

  // ---- Daemon ----
  Result<std::shared_ptr<dc::Session>> OpenSession(
      const Context& ctx, const dc::SessionRequest& req) override {
    std::lock_guard<std::mutex> l(mu_);
    attempts_++;
    openReqs_.push_back(req);
    if (ctx.Done()) return Fail(ctx.Err());
    if (!openErrs_.empty()) {
      Error e = openErrs_.front();
      openErrs_.pop_front();
      return Fail(e);
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return Fail(Error::New("socketpair failed"));
    }
    opens_++;
    peers_.emplace_back(fds[1]);
    dc::SessionInfo info{.ID = "sess-" + std::to_string(opens_),
                         .Scope = req.Scope,
                         .Tenant = tenant,
                         .Name = req.Name,
                         .SPIFFEID = "spiffe://" + tenant + "/seat/" + req.Seat,
                         .Seat = req.Seat,
                         .Env = env};
    return std::make_shared<dc::Session>(std::move(info), UniqueFd(fds[0]));
  }

  Result<std::optional<dc::Event>> Pull(const Context& ctx, std::string_view,
                                        Duration wait) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      pulls_++;
      if (!pullErrs_.empty()) {
        Error e = pullErrs_.front();
        pullErrs_.pop_front();
        return Fail(e);
      }
    }
    std::optional<dc::Event> ev;
    int i = Select({OnRecv(inbox_, &ev), On(ctx), After(wait)});
    if (i == 1) return Fail(Errorf("daemon pull: %w", ctx.Err()));
    if (i == 2) return std::optional<dc::Event>();
    return ev;
  }

  Error Ack(const Context&, std::string_view id,
            std::string_view kind) override {
    std::function<Error(const AckCall&)> fn;
    AckCall call{std::string(id), std::string(kind)};
    {
      std::lock_guard<std::mutex> l(mu_);
      acks_.push_back(call);
      fn = onAck_;
    }
    cv_.notify_all();
    return fn ? fn(call) : Error();
  }

  Result<dc::Published> Publish(const Context&,
                                const dc::PublishRequest& req) override {
    std::function<Result<dc::Published>(const dc::PublishRequest&)> fn;
    uint64_t seq;
    {
      std::lock_guard<std::mutex> l(mu_);
      pubs_.push_back(req);
      seq = pubs_.size();
      fn = onPublish_;
    }
    cv_.notify_all();
    if (fn) return fn(req);
    return dc::Published{.Subject = req.Subject,
                         .Stream = req.Persist ? "SEATS" : "",
                         .Seq = req.Persist ? seq : 0};
  }

  // An archive as the daemon keeps one: a session per id (or per env id
  // and thread id), owned by the seat that first wrote it; a turn at a new
  // seq is inserted, one at a seq that holds the same role and body is a
  // duplicate, anything else refuses the whole put with turn_conflict.
  Result<dc::Archived> SessionsPut(const Context&,
                                   const dc::SessionsPutRequest& req) override {
    if (Error e = served(puts_, onPut_, req)) return Fail(e);
    std::lock_guard<std::mutex> l(mu_);
    std::string id = sessionOf(req);
    auto& a = archive_[id];
    if (a.seat.empty()) a.seat = req.Seat;
    if (a.seat != req.Seat) {
      return Fail(Refused("sessions_put", "session_taken", "taken"));
    }
    dc::Archived out{.SessionID = id};
    for (const auto& t : req.Turns) {
      auto at = a.turns.find(t.Seq);
      if (at == a.turns.end()) continue;
      if (at->second.Role != t.Role || at->second.Body != t.Body) {
        return Fail(Refused("sessions_put", "turn_conflict", "conflict"));
      }
    }
    for (const auto& t : req.Turns) {
      if (a.turns.emplace(t.Seq, t).second) {
        out.Inserted++;
      } else {
        out.Duplicates++;
      }
    }
    return out;
  }
  Result<dc::History> SessionsGet(const Context&,
                                  const dc::SessionsGetRequest& req) override {
    if (Error e = served(gets_, onGet_, req)) return Fail(e);
    std::lock_guard<std::mutex> l(mu_);
    std::string id = sessionOf(req);
    auto it = archive_.find(id);
    if (it == archive_.end()) {
      return Fail(Refused("sessions_get", "not_found", "no such session"));
    }
    dc::History h;
    h.Session = {.ID = id, .Env = env, .Seat = it->second.seat};
    for (const auto& [_, t] : it->second.turns) h.Turns.push_back(t);
    return h;
  }

  // ---- the archive: scripting and what it saw ----
  // Runs before every put or get is served; an error it returns is the
  // answer (a daemon away, a refusal).
  void OnSessionsPut(std::function<Error(const dc::SessionsPutRequest&)> fn) {
    set(onPut_, std::move(fn));
  }
  void OnSessionsGet(std::function<Error(const dc::SessionsGetRequest&)> fn) {
    set(onGet_, std::move(fn));
  }
  // Stores `turns` in session `id` as `seat`'s.
  void Archive(const std::string& id, const std::string& seat,
               std::vector<dc::Turn> turns) {
    std::lock_guard<std::mutex> l(mu_);
    auto& a = archive_[id];
    a.seat = seat;
    for (auto& t : turns) a.turns[t.Seq] = std::move(t);
  }
  // The turns of session `id`, in seq order.
  std::vector<dc::Turn> Stored(const std::string& id) const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<dc::Turn> out;
    auto it = archive_.find(id);
    if (it == archive_.end()) return out;
    for (const auto& [_, t] : it->second.turns) out.push_back(t);
    return out;
  }
  std::vector<dc::SessionsPutRequest> Puts() const { return get(puts_); }
  std::vector<dc::SessionsGetRequest> Gets() const { return get(gets_); }

 private:
  // A copy of `field`, read under the lock.
  template <class T>
  T get(const T& field) const {
    std::lock_guard<std::mutex> l(mu_);
    return field;
  }
  template <class T>
  void set(T& field, T v) {
    std::lock_guard<std::mutex> l(mu_);
    field = std::move(v);
  }
  void append(std::deque<Error>& q, std::vector<Error>& errs) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& e : errs) q.push_back(std::move(e));
  }
  // Records `req` in `seen`, wakes the waiters, then runs the test's hook
  // (outside the lock): its error is the answer.
  template <class Req>
  Error served(std::vector<Req>& seen,
               const std::function<Error(const Req&)>& hook, const Req& req) {
    std::function<Error(const Req&)> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      seen.push_back(req);
      fn = hook;
    }
    cv_.notify_all();
    return fn ? fn(req) : Error();
  }
  // The archive session a request names: its id, or its env's thread's.
  template <class Req>
  static std::string sessionOf(const Req& req) {
    return req.SessionID.empty() ? dc::ThreadSessionID(req.EnvID, req.ThreadID)
                                 : req.SessionID;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> openErrs_, pullErrs_;
  std::function<Result<dc::Published>(const dc::PublishRequest&)> onPublish_;
  std::function<Error(const AckCall&)> onAck_;
  Chan<dc::Event> inbox_{1024};
  std::vector<UniqueFd> peers_;
  int opens_ = 0, attempts_ = 0, pulls_ = 0;
  std::vector<dc::SessionRequest> openReqs_;
  std::vector<dc::PublishRequest> pubs_;
  std::vector<AckCall> acks_;
  struct archivedSession {
    std::string seat;
    std::map<int64_t, dc::Turn> turns;
  };
  std::map<std::string, archivedSession> archive_;
  std::function<Error(const dc::SessionsPutRequest&)> onPut_;
  std::function<Error(const dc::SessionsGetRequest&)> onGet_;
  std::vector<dc::SessionsPutRequest> puts_;
  std::vector<dc::SessionsGetRequest> gets_;
};

}  // namespace truvel::supervisor::testing
