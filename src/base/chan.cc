#include "base/chan.h"

#include <algorithm>

namespace truvel {

const Error ErrChanClosed = Error::New("channel closed");

namespace chan_internal {

void Waker::Wake() {
  {
    std::lock_guard<std::mutex> l(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool Waker::Wait(std::optional<SteadyTime> until) {
  std::unique_lock<std::mutex> l(mu_);
  if (until && *until != SteadyTime::max()) {
    if (!cv_.wait_until(l, *until, [&] { return woken_; })) return false;
  } else {
    cv_.wait(l, [&] { return woken_; });
  }
  woken_ = false;
  return true;
}

void Wakers::Remove(const Waker* w) {
  auto it = std::find_if(
      v_.begin(), v_.end(),
      [w](const std::shared_ptr<Waker>& p) { return p.get() == w; });
  if (it != v_.end()) v_.erase(it);
}

void Wakers::WakeAll() const {
  for (const auto& w : v_) w->Wake();
}

}  // namespace chan_internal

using chan_internal::Waker;

int Select(const std::vector<SelectCase>& cases) {
  auto poll = [&]() -> int {
    SteadyTime now{};
    bool have_now = false;
    for (size_t i = 0; i < cases.size(); ++i) {
      const SelectCase& c = cases[i];
      if (c.at_) {
        if (!have_now) {
          now = SteadyClock::now();
          have_now = true;
        }
        if (now >= *c.at_) return int(i);
      } else if (c.ready_ && c.ready_()) {
        return int(i);
      }
    }
    return -1;
  };
  if (int i = poll(); i >= 0) return i;

  auto w = std::make_shared<Waker>();
  std::optional<SteadyTime> until;
  std::vector<std::shared_ptr<void>> armed;
  armed.reserve(cases.size());
  for (const SelectCase& c : cases) {
    if (c.at_ && (!until || *c.at_ < *until)) until = c.at_;
    if (c.arm_) armed.push_back(c.arm_(w));
  }
  // Armed before this poll, so a source that becomes ready after it has
  // already woken the waker and the wait below returns at once.
  for (;;) {
    if (int i = poll(); i >= 0) return i;
    w->Wait(until);
  }
}

void Signal::Fire() const {
  std::lock_guard<std::mutex> l(s_->mu);
  if (s_->fired) return;
  s_->fired = true;
  s_->wakers.WakeAll();
}

bool Signal::Fired() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->fired;
}

Error Signal::Wait(const Context& ctx) const {
  return Select({On(*this), On(ctx)}) == 0 ? Error() : ctx.Err();
}

SelectCase On(const Signal& sig) {
  auto st = sig.s_;
  return SelectCase(
      [st] {
        std::lock_guard<std::mutex> l(st->mu);
        return st->fired;
      },
      [st](const std::shared_ptr<Waker>& w) {
        {
          std::lock_guard<std::mutex> l(st->mu);
          st->wakers.Add(w);
        }
        Waker* raw = w.get();
        return std::shared_ptr<void>(nullptr, [st, raw](void*) {
          std::lock_guard<std::mutex> l(st->mu);
          st->wakers.Remove(raw);
        });
      });
}

SelectCase On(const Context& ctx) {
  if (!ctx.CanFire()) return SelectCase(nullptr, nullptr);
  return SelectCase(
      [ctx] { return ctx.Done(); },
      [ctx](const std::shared_ptr<Waker>& w) {
        auto h = std::make_shared<DoneHandle>(ctx.OnDone([w] { w->Wake(); }));
        return std::shared_ptr<void>(std::move(h));
      });
}

SelectCase After(Duration d) { return At(SteadyAfter(d)); }

SelectCase At(SteadyTime tp) { return SelectCase(nullptr, nullptr, tp); }

}  // namespace truvel
