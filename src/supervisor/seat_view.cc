// A seat's row of `ps`: read from what the seat holds, each part under its
// own lock and none across another call.
#include <chrono>

#include "drivers/driver.h"
#include "supervisor/seat.h"
#include "supervisor/seat_live.h"

namespace truvel::supervisor {

void seatLive::observe(const control::Event& e) {
  if (e.Type == "turn.started") {
    std::lock_guard<std::mutex> l(mu_);
    turn_ = e.Turn;
    source_ = e.Source == "local" ? "local" : "inbox";
    turnAt_ = e.At;
  } else if (e.Type == "turn.finished") {
    std::lock_guard<std::mutex> l(mu_);
    // A queued local turn dropped at close finishes without having run.
    if (e.Turn == turn_) turn_.clear(), source_.clear();
    if (!e.Error.empty()) {
      lastErr_ = e.Error;
      lastErrAt_ = e.At;
    }
  }
}

void seatLive::sessionOpen(Time now) {
  std::lock_guard<std::mutex> l(mu_);
  session_ = "open";
  sessionAt_ = now;
}

void seatLive::sessionRetrying(Time now, const Error& err) {
  std::lock_guard<std::mutex> l(mu_);
  if (session_ != "retrying") {
    session_ = "retrying";
    sessionAt_ = now;  // how long it has been retrying, not since the try
  }
  if (err) {
    lastErr_ = err.message();
    lastErrAt_ = now;
  }
}

seatLive::snapshot seatLive::get() const {
  std::lock_guard<std::mutex> l(mu_);
  return {turn_, source_, turnAt_, session_, sessionAt_, lastErr_, lastErrAt_};
}

namespace {

double secondsSince(Time now, Time t) {
  if (t.time_since_epoch().count() == 0 || now < t) return 0;
  return std::chrono::duration<double>(now - t).count();
}

}  // namespace

control::SeatRow seat::view(Time now) {
  control::SeatRow r;
  r.Seat = m_.Seat;
  r.Driver = drv_->Kind();
  bool open = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    r.State = state_;
    r.Seq = stateSeq_;
    open = sess_ != nullptr;
  }
  seatLive::snapshot s = live_.get();
  r.Turn = s.turn;
  r.Source = s.source;
  if (!s.turn.empty()) r.TurnAge = secondsSince(now, s.turnAt);
  r.Queued = int64_t(queue_.size());
  r.TurnsHour = j_->TurnsInWindow().first;
  r.MaxTurnsPerHour = m_.Limits.MaxTurnsPerHour;
  // An open session that is gone now was closed at the seat's end.
  r.Session = s.session == "open" && !open ? "closed" : s.session;
  r.SessionAge = secondsSince(now, s.sessionAt);
  if (auto* w = dynamic_cast<const drivers::WarmPool*>(drv_.get())) {
    r.Warm = w->Warm();
  }
  r.Clients = int64_t(hub_.attached());
  r.LastError = s.lastErr;
  if (!s.lastErr.empty()) r.LastErrorAge = secondsSince(now, s.lastErrAt);
  return r;
}

}  // namespace truvel::supervisor
