// The seat's status heartbeats: what the seat is doing, published at the
// presence interval and at once whenever the state changes.
#include <chrono>

#include "base/json.h"
#include "daemonclient/errors.h"
#include "daemonclient/names.h"
#include "supervisor/seat.h"

namespace truvel::supervisor {

namespace dc = daemonclient;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {
constexpr Duration kPause = minutes(10);
constexpr Duration kPublishLimit = seconds(5);
constexpr Duration kOfflineLimit = seconds(3);
constexpr Duration kPresenceDefault = seconds(60);
}  // namespace

void seat::setState(std::string_view state, uint64_t seq) {
  bool changed = false;
  Time now{};
  {
    std::lock_guard<std::mutex> l(mu_);
    // A new sequence alone counts as a change, so busy on 7 followed by busy on 8 restarts since_;
    // an exact repeat keeps it and wakes nobody.
    if (state_ != state || stateSeq_ != seq) {
      changed = true;
      now = clock().Now();
      state_ = std::string(state);
      stateSeq_ = seq;
      since_ = now;
    }
  }
  if (!changed) return;
  (void)kick_.TrySend(true);  // one pending wake-up is enough
  hub_.publish(hubEvent{.Type = "state",
                        .At = now,
                        .Seat = m_.Seat,
                        .State = std::string(state)});
}

// Sends on the caller's thread, without kick_ or a hub event, so it works once statusLoop has
// ended. The state is recorded even when there is no session to publish it on.
void seat::publishStatusNow(std::string_view state) {
  SessionPtr sess;
  {
    std::lock_guard<std::mutex> l(mu_);
    state_ = std::string(state);
    stateSeq_ = 0;
    since_ = clock().Now();
    sess = sess_;
  }
  if (!sess) return;
  // Independent of the shutdown that is usually why this is said.
  auto [ctx, cancel] = WithTimeout(Context(), kOfflineLimit);
  publishStatus(ctx, sess);
  cancel();
}

void seat::statusLoop(const Context& ctx, const SessionPtr& sess) {
  Duration every = m_.PresenceInterval > Duration::zero() ? m_.PresenceInterval
                                                          : kPresenceDefault;
  // Wake-ups do not move this: with a 60 s interval, a change at 20 s is published at once and the
  // tick still comes at 60 s.
  SteadyTime next = SteadyClock::now() + every;
  for (;;) {
    publishStatus(ctx, sess);
    std::optional<bool> woken;
    int i =
        Select({On(ctx), On(sess->Done()), OnRecv(kick_, &woken), At(next)});
    if (i < 2) return;
    if (i == 3) {
      // As a ticker does: a late tick is not made up for twice.
      SteadyTime now = SteadyClock::now();
      while (next <= now) next += every;
    }
  }
}

// Reads state_, since_, stateSeq_ and journalErr_, so the caller holds mu_.
std::string seat::statusJSON(const dc::SessionInfo& info) const {
  Json j = Json::object();
  j["tenant"] = info.Tenant;
  j["env"] = info.Env;
  j["seat"] = m_.Seat;
  j["state"] = state_;
  j["since"] = JsonTime(since_);
  if (stateSeq_ != 0) j["seq"] = stateSeq_;
  if (!journalErr_.empty()) {
    j["reason"] = "the journal cannot be written: " + journalErr_;
  }
  return DumpCompact(j);
}

void seat::publishStatus(const Context& ctx, const SessionPtr& sess) {
  std::string data;
  Time off{}, core{};
  {
    // Body and deadlines are taken together; the network calls below run without mu_, so setState
    // is not held up by a slow daemon.
    std::lock_guard<std::mutex> l(mu_);
    data = statusJSON(sess->Info);
    off = statusOff_;
    core = statusCore_;
  }
  Time now = clock().Now();
  if (now < off) return;
  auto [pctx, cancel] = WithTimeout(ctx, kPublishLimit);
  // An unset statusCore_ lies in the past, so a stream is tried first; it is tried again from the
  // moment the pause ends.
  dc::PublishRequest req{
      .Seat = m_.Seat,
      .Subject = dc::Subject(sess->Info.Env, m_.Seat, "status"),
      .Data = std::move(data),
      .Persist = !(now < core),
  };
  auto res = o_.Daemon->Publish(pctx, req);
  Error err = res ? Error() : res.error();
  if (req.Persist && err && dc::Code(err) == dc::kCodeNoStream) {
    bool first = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Only the first fallback is logged: once set, statusCore_ is no longer zero, and later
      // fallbacks just move it on.
      first = statusCore_ == Time{};
      statusCore_ = clock().Now() + kPause;
    }
    if (first) {
      log_.Info(
          "no stream holds .status: sending status heartbeats as core "
          "NATS",
          {{"err", err}});
    }
    req.Persist = false;
    // The same pctx serves both attempts, so together they have 5 s.
    res = o_.Daemon->Publish(pctx, req);
    err = res ? Error() : res.error();
  }
  cancel();
  if (!err) return;
  std::string code = dc::Code(err);
  // A no_stream gets here only from a core attempt, as a persistent one was just repeated as core;
  // a denied stream publication gets here without a core attempt.
  if (code == dc::kCodeNoStream || code == dc::kCodeDenied) {
    {
      std::lock_guard<std::mutex> l(mu_);
      statusOff_ = clock().Now() + kPause;
    }
    log_.Info(
        "status heartbeats paused: the daemon can publish them neither "
        "to a stream nor as core NATS",
        {{"err", err}, {"for", kPause}});
    return;
  }
  if (!ctx.Done()) log_.Debug("status not published", {{"err", err}});
}

}  // namespace truvel::supervisor
