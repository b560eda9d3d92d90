// The clock of the stores' ack waits and waits for messages.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"

namespace truvel::daemon {

// The time that ack waits and waits for messages are measured in. Real
// time is the steady clock; a fake one stands still until a test moves it.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual SteadyTime Now() const = 0;
  // Calls `wake` whenever Now jumps ahead; the steady clock never does.
  // `wake` must stay callable while this ticker lives.
  virtual void OnJump(std::function<void()> wake) { (void)wake; }
};
Ticker& SteadyTicker();

// A ticker moved by hand. Thread-safe.
class FakeTicker : public Ticker {
 public:
  SteadyTime Now() const override;
  void OnJump(std::function<void()> wake) override;
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  SteadyTime now_ = SteadyTime() + std::chrono::hours(1);
  std::vector<std::function<void()>> wakes_;
};

}  // namespace truvel::daemon
