/*
 * Supplies one shared real-time ticker and a hand-moved one whose Advance runs the callbacks
 * registered through OnJump.
 */
#include "daemon/ticker.h"

namespace truvel::daemon {

Ticker& SteadyTicker() {
  struct Steady : Ticker {
    SteadyTime Now() const override { return SteadyClock::now(); }
  };
  static Steady* t = new Steady;  // never destroyed: stores may outlive statics
  return *t;
}

SteadyTime FakeTicker::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeTicker::OnJump(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wakes_.push_back(std::move(wake));
}

void FakeTicker::Advance(Duration d) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    wakes = wakes_;
  }
  // Run on a copy with mu_ released: a callback that calls Now would otherwise deadlock.
  for (auto& w : wakes) w();
}

}  // namespace truvel::daemon
