// Waiting on several things at once: Signal (fires once), Chan<T> (bounded,
// closable queue) and Select, which waits for the first of any mix of
// signals, channel receives, a context and a timer.
//
// Signal and Chan are cheap copyable handles to shared state, so they can be
// handed to threads without lifetime worries. Every wait goes through a
// Waker (mutex + condvar) registered on each source for the wait's length.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace truvel {

// Recv on a closed, drained channel and Send on a closed one:
// "channel closed".
extern const Error ErrChanClosed;

namespace chan_internal {

// One waiting thread. Its mutex is a leaf: Wake may be called with a
// source's lock held.
class Waker {
 public:
  void Wake();
  // Blocks until woken since the last call, or until `until`; false when
  // the time ran out first.
  bool Wait(std::optional<SteadyTime> until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// The wakers registered on one source; guarded by the source's lock.
class Wakers {
 public:
  void Add(std::shared_ptr<Waker> w) { v_.push_back(std::move(w)); }
  void Remove(const Waker* w);
  void WakeAll() const;

 private:
  std::vector<std::shared_ptr<Waker>> v_;
};

}  // namespace chan_internal

// One alternative of Select. Build it with On, OnRecv, After or At.
class SelectCase {
 public:
  // Arms a waker on the source; the result disarms it when dropped.
  using Arm = std::function<std::shared_ptr<void>(
      const std::shared_ptr<chan_internal::Waker>&)>;

  // `ready` tries to complete the case (a receive takes its value) and
  // says whether it did; it runs with no lock of Select held.
  SelectCase(std::function<bool()> ready, Arm arm,
             std::optional<SteadyTime> at = std::nullopt)
      : ready_(std::move(ready)), arm_(std::move(arm)), at_(at) {}

 private:
  friend int Select(const std::vector<SelectCase>& cases);
  std::function<bool()> ready_;
  Arm arm_;
  std::optional<SteadyTime> at_;  // a timer case
};

// Blocks until one case completes and returns its index. When several are
// ready, the first in order wins (so put the one that must win first, and
// already-fired sources are seen at once). A receive case takes at most one
// value, and only the winning case takes anything. Blocks forever when no
// case can ever complete.
int Select(const std::vector<SelectCase>& cases);
inline int Select(std::initializer_list<SelectCase> cases) {
  return Select(std::vector<SelectCase>(cases));
}

// Fires once; any number of waiters. Copies share the signal.
class Signal {
 public:
  Signal() : s_(std::make_shared<State>()) {}

  // Fires the signal; later calls do nothing.
  void Fire() const;
  bool Fired() const;
  // Empty once fired; ctx.Err() if ctx fires first (a signal already fired
  // wins over a cancelled ctx).
  Error Wait(const Context& ctx) const;

 private:
  friend SelectCase On(const Signal& sig);
  struct State {
    std::mutex mu;
    bool fired = false;            // guarded by mu
    chan_internal::Wakers wakers;  // guarded by mu
  };
  std::shared_ptr<State> s_;
};

SelectCase On(const Signal& sig);
// Completes when ctx fires.
SelectCase On(const Context& ctx);
// Completes once `d` has passed from the moment the case is made.
SelectCase After(Duration d);
// Completes at `tp` (at once if it has passed).
SelectCase At(SteadyTime tp);

template <class T>
class Chan;
template <class T>
SelectCase OnRecv(const Chan<T>& ch, std::optional<T>* out);

// A bounded FIFO queue that can be closed. Copies share the queue. Values
// sent before Close are still received after it; then receives report
// ErrChanClosed.
template <class T>
class Chan {
 public:
  // `capacity` is at least 1 (0 is taken as 1).
  explicit Chan(size_t capacity)
      : s_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}

  // Queues `v` if there is room and the channel is open; false otherwise
  // (and `v` is dropped).
  bool TrySend(T v) const {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->closed || s_->q.size() >= s_->cap) return false;
    s_->q.push_back(std::move(v));
    s_->recv_wakers.WakeAll();
    return true;
  }

  // Waits for room. ErrChanClosed if closed (before or while waiting),
  // ctx.Err() if ctx fires first; either way `v` is dropped.
  Error Send(const Context& ctx, T v) const {
    bool closed = false;
    auto ready = [&] {
      std::lock_guard<std::mutex> l(s_->mu);
      if (s_->closed) return closed = true;
      if (s_->q.size() >= s_->cap) return false;
      s_->q.push_back(std::move(v));
      s_->recv_wakers.WakeAll();
      return true;
    };
    auto st = s_;
    SelectCase send(ready,
                    [st](const std::shared_ptr<chan_internal::Waker>& w) {
                      return arm(st, w, &State::send_wakers);
                    });
    if (Select({send, On(ctx)}) == 1) return ctx.Err();
    return closed ? ErrChanClosed : Error();
  }

  // The next value: waits for one. ErrChanClosed once closed and drained;
  // ctx.Err() if ctx fires first (a value already queued wins).
  Result<T> Recv(const Context& ctx) const {
    std::optional<T> v;
    if (Select({OnRecv(*this, &v), On(ctx)}) == 1) return Fail(ctx.Err());
    if (!v) return Fail(ErrChanClosed);
    return std::move(*v);
  }

  // The next value if one is queued.
  std::optional<T> TryRecv() const {
    std::optional<T> v;
    take(&v);
    return v;
  }

  // Closes the channel and wakes every waiter; later calls do nothing.
  void Close() const {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    s_->recv_wakers.WakeAll();
    s_->send_wakers.WakeAll();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->closed;
  }
  size_t size() const {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->q.size();
  }
  size_t capacity() const { return s_->cap; }

 private:
  friend SelectCase OnRecv<T>(const Chan<T>& ch, std::optional<T>* out);

  struct State {
    explicit State(size_t c) : cap(c) {}
    const size_t cap;
    std::mutex mu;
    std::deque<T> q;                    // guarded by mu
    bool closed = false;                // guarded by mu
    chan_internal::Wakers recv_wakers;  // guarded by mu
    chan_internal::Wakers send_wakers;  // guarded by mu
  };

  // Takes a value into *out; at the end of a closed channel leaves *out
  // empty. Returns whether the receive completed either way.
  bool take(std::optional<T>* out) const {
    std::lock_guard<std::mutex> l(s_->mu);
    if (!s_->q.empty()) {
      out->emplace(std::move(s_->q.front()));
      s_->q.pop_front();
      s_->send_wakers.WakeAll();
      return true;
    }
    return s_->closed;
  }

  static std::shared_ptr<void> arm(
      const std::shared_ptr<State>& st,
      const std::shared_ptr<chan_internal::Waker>& w,
      chan_internal::Wakers State::*list) {
    {
      std::lock_guard<std::mutex> l(st->mu);
      ((*st).*list).Add(w);
    }
    chan_internal::Waker* raw = w.get();
    return std::shared_ptr<void>(nullptr, [st, raw, list](void*) {
      std::lock_guard<std::mutex> l(st->mu);
      ((*st).*list).Remove(raw);
    });
  }

  std::shared_ptr<State> s_;
};

// Completes when `ch` has a value (moved into *out) or is closed and
// drained (*out left empty). `out` must live until Select returns.
template <class T>
SelectCase OnRecv(const Chan<T>& ch, std::optional<T>* out) {
  return SelectCase(
      [ch, out] { return ch.take(out); },
      [st = ch.s_](const std::shared_ptr<chan_internal::Waker>& w) {
        return Chan<T>::arm(st, w, &Chan<T>::State::recv_wakers);
      });
}

}  // namespace truvel
