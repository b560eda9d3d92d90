// Waiting on several things at once: Signal (fires once), Chan<T> (bounded,
// closable queue) and Select, which waits for the first of any mix of
// signals, channel receives, a context and a timer.
//
// Signal and Chan are cheap copyable handles to shared state, so they can be
// handed to threads without lifetime worries. A waiting Select links one
// node per case into the source's wait list (O(1) in and out); a source
// that can let one waiter proceed wakes one, and a waiter woken for a case
// it did not take passes the wake on. Send and Recv take the queue directly
// when they need not wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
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

class SelectCase;

namespace chan_internal {

// The one thread of a waiting Select. Its mutex is a leaf: Wake is called
// with a source's lock held.
class Waker {
 public:
  void Wake();
  // Blocks until woken since the last call, or until `until`; false when
  // the time ran out first. SteadyTime::max() is no limit.
  bool Wait(std::optional<SteadyTime> until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// One case's place in a source's wait list, owned by the waiting Select.
struct Node {
  Waker* waker = nullptr;
  Node* prev = nullptr;  // guarded by the source's lock
  Node* next = nullptr;  // guarded by the source's lock
  bool linked = false;   // guarded by the source's lock
  bool woken = false;    // taken off the list by a WakeOne; source's lock
  DoneHandle done;       // a context case's registration
  bool registered = false;
};

// The waiters of one source; guarded by the source's lock.
class WaitList {
 public:
  void Push(Node* n);
  void Remove(Node* n);
  // Takes the first waiter off and wakes it; false when there is none.
  bool WakeOne();
  void WakeAll();

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

// How Select drives one kind of case. `poll` completes the case if it can
// (a receive takes its value); `arm` links the node if it is not linked;
// `disarm` unlinks it and, when a wake reached this node but the Select
// completed another case, passes the wake on if the source is still ready.
struct CaseOps {
  bool (*poll)(const SelectCase& c);
  void (*arm)(const SelectCase& c, Node* n);
  void (*disarm)(const SelectCase& c, Node* n);
};

struct BaseOps;
template <class T>
struct ChanOps;

}  // namespace chan_internal

// One alternative of Select. Build it with On, OnRecv, After or At; a
// default one never completes.
class SelectCase {
 public:
  SelectCase() = default;

 private:
  friend int Select(const std::vector<SelectCase>& cases);
  friend struct chan_internal::BaseOps;
  template <class T>
  friend struct chan_internal::ChanOps;
  friend SelectCase On(const Context& ctx);
  friend SelectCase At(SteadyTime tp);

  const chan_internal::CaseOps* ops_ = nullptr;
  std::shared_ptr<void> src_;     // the source's state
  void* out_ = nullptr;           // a receive's std::optional<T>
  Context ctx_;                   // a context case
  std::optional<SteadyTime> at_;  // a timer case
};

// Blocks until one case completes and returns its index. When several are
// ready, one of them is chosen at random, so that none starves. A receive
// case takes at most one value, and only the winning case takes anything.
// Blocks forever when no case can ever complete.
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
  friend struct chan_internal::BaseOps;
  struct State {
    std::mutex mu;
    bool fired = false;               // guarded by mu
    chan_internal::WaitList waiters;  // guarded by mu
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
  bool TrySend(T v) const { return push(s_.get(), v) == kSent; }

  // Waits for room. ErrChanClosed if closed (before or while waiting),
  // ctx.Err() if ctx fires first; either way `v` is dropped.
  Error Send(const Context& ctx, T v) const {
    switch (push(s_.get(), v)) {
      case kSent:
        return {};
      case kClosed:
        return ErrChanClosed;
      case kFull:
        break;
    }
    if (ctx.Done()) return ctx.Err();
    typename chan_internal::ChanOps<T>::SendArg arg{&v, false};
    SelectCase send = chan_internal::ChanOps<T>::make(
        &chan_internal::ChanOps<T>::kSend, s_, &arg);
    if (Select({send, On(ctx)}) == 1) return ctx.Err();
    return arg.closed ? ErrChanClosed : Error();
  }

  // The next value: waits for one. ErrChanClosed once closed and drained;
  // ctx.Err() if ctx fires first (a value already queued wins).
  Result<T> Recv(const Context& ctx) const {
    std::optional<T> v;
    if (!take(s_.get(), &v)) {
      if (ctx.Done()) return Fail(ctx.Err());
      if (Select({OnRecv(*this, &v), On(ctx)}) == 1) return Fail(ctx.Err());
    }
    if (!v) return Fail(ErrChanClosed);
    return std::move(*v);
  }

  // The next value if one is queued.
  std::optional<T> TryRecv() const {
    std::optional<T> v;
    take(s_.get(), &v);
    return v;
  }

  // Closes the channel and wakes every waiter; later calls do nothing.
  void Close() const {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    s_->recvq.WakeAll();
    s_->sendq.WakeAll();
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
  friend struct chan_internal::ChanOps<T>;

  struct State {
    explicit State(size_t c) : cap(c) {}
    const size_t cap;
    std::mutex mu;
    std::deque<T> q;                // guarded by mu
    bool closed = false;            // guarded by mu
    chan_internal::WaitList recvq;  // guarded by mu
    chan_internal::WaitList sendq;  // guarded by mu
  };

  enum PushResult { kSent, kFull, kClosed };

  // Queues *v (moving from it) if there is room.
  static PushResult push(State* s, T& v) {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->closed) return kClosed;
    if (s->q.size() >= s->cap) return kFull;
    s->q.push_back(std::move(v));
    s->recvq.WakeOne();
    return kSent;
  }

  // Takes a value into *out; at the end of a closed channel leaves *out
  // empty. Returns whether the receive completed either way.
  static bool take(State* s, std::optional<T>* out) {
    std::lock_guard<std::mutex> l(s->mu);
    if (!s->q.empty()) {
      out->emplace(std::move(s->q.front()));
      s->q.pop_front();
      s->sendq.WakeOne();
      return true;
    }
    return s->closed;
  }

  std::shared_ptr<State> s_;
};

namespace chan_internal {

template <class T>
struct ChanOps {
  using State = typename Chan<T>::State;
  static State* st(const SelectCase& c) {
    return static_cast<State*>(c.src_.get());
  }

  static bool pollRecv(const SelectCase& c) {
    return Chan<T>::take(st(c), static_cast<std::optional<T>*>(c.out_));
  }
  static void armRecv(const SelectCase& c, Node* n) {
    State* s = st(c);
    std::lock_guard<std::mutex> l(s->mu);
    if (!n->linked) s->recvq.Push(n);
  }
  static void disarmRecv(const SelectCase& c, Node* n) {
    State* s = st(c);
    std::lock_guard<std::mutex> l(s->mu);
    if (n->linked) {
      s->recvq.Remove(n);
    } else if (n->woken && !s->q.empty()) {
      s->recvq.WakeOne();
    }
  }

  // A waiting Send's value, and whether its wait ended with the close.
  struct SendArg {
    T* v;
    bool closed;
  };

  static SelectCase make(const CaseOps* ops, std::shared_ptr<void> src,
                         void* out) {
    SelectCase c;
    c.ops_ = ops;
    c.src_ = std::move(src);
    c.out_ = out;
    return c;
  }

  static bool pollSend(const SelectCase& c) {
    State* s = st(c);
    auto* arg = static_cast<SendArg*>(c.out_);
    std::lock_guard<std::mutex> l(s->mu);
    if (s->closed) {
      arg->closed = true;
      return true;
    }
    if (s->q.size() >= s->cap) return false;
    s->q.push_back(std::move(*arg->v));
    s->recvq.WakeOne();
    return true;
  }
  static void armSend(const SelectCase& c, Node* n) {
    State* s = st(c);
    std::lock_guard<std::mutex> l(s->mu);
    if (!n->linked) s->sendq.Push(n);
  }
  static void disarmSend(const SelectCase& c, Node* n) {
    State* s = st(c);
    std::lock_guard<std::mutex> l(s->mu);
    if (n->linked) {
      s->sendq.Remove(n);
    } else if (n->woken && s->q.size() < s->cap) {
      s->sendq.WakeOne();
    }
  }

  static constexpr CaseOps kRecv{pollRecv, armRecv, disarmRecv};
  static constexpr CaseOps kSend{pollSend, armSend, disarmSend};
};

}  // namespace chan_internal

// Completes when `ch` has a value (moved into *out) or is closed and
// drained (*out left empty). `out` must live until Select returns.
template <class T>
SelectCase OnRecv(const Chan<T>& ch, std::optional<T>* out) {
  return chan_internal::ChanOps<T>::make(&chan_internal::ChanOps<T>::kRecv,
                                         ch.s_, out);
}

}  // namespace truvel
