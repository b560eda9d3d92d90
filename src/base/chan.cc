#include "base/chan.h"

#include <array>
#include <cstdint>
#include <utility>

namespace truvel {

const Error ErrChanClosed = Error::New("channel closed");

namespace chan_internal {

// A wake that comes before the wait is kept in woken_, so it is not lost. Several merge into one,
// which is enough because Select then polls all its cases.
void Waker::Wake() {
  std::lock_guard<std::mutex> l(mu_);
  woken_ = true;
  // Under the lock: the waiting Select may return and destroy this waker
  // as soon as it sees woken_.
  cv_.notify_one();
}

bool Waker::Wait(std::optional<SteadyTime> until) {
  std::unique_lock<std::mutex> l(mu_);
  if (until && *until != SteadyTime::max()) {
    // The predicate absorbs spurious wakeups and is tested once more at the deadline, so a wake
    // that races with the timeout still counts.
    if (!cv_.wait_until(l, *until, [&] { return woken_; })) return false;
  } else {
    cv_.wait(l, [&] { return woken_; });
  }
  woken_ = false;
  return true;
}

// Adds at the tail while WakeOne takes from the head, so the longest waiter goes first. Clearing
// woken makes a re-armed node forget its earlier wake.
void WaitList::Push(Node* n) {
  n->prev = tail_;
  n->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = n;
  } else {
    head_ = n;
  }
  tail_ = n;
  n->linked = true;
  n->woken = false;
}

// The node must be linked: with both its pointers null, an unlinked one would reset head_ and
// tail_ and drop all the other waiters.
void WaitList::Remove(Node* n) {
  if (n->prev != nullptr) {
    n->prev->next = n->next;
  } else {
    head_ = n->next;
  }
  if (n->next != nullptr) {
    n->next->prev = n->prev;
  } else {
    tail_ = n->prev;
  }
  n->prev = n->next = nullptr;
  n->linked = false;
}

// The caller holds the source's lock, which disarm needs too, so the node cannot go away before
// Wake returns.
bool WaitList::WakeOne() {
  Node* n = head_;
  if (n == nullptr) return false;
  Remove(n);
  n->woken = true;
  n->waker->Wake();
  return true;
}

// Ends because each step removes a node and the caller's lock keeps waiters from linking again
// meanwhile.
void WaitList::WakeAll() {
  while (WakeOne()) {
  }
}

struct BaseOps {
  static Signal::State* sig(const SelectCase& c) {
    return static_cast<Signal::State*>(c.src_.get());
  }
  static bool pollSignal(const SelectCase& c) {
    std::lock_guard<std::mutex> l(sig(c)->mu);
    return sig(c)->fired;
  }
  static void armSignal(const SelectCase& c, Node* n) {
    std::lock_guard<std::mutex> l(sig(c)->mu);
    if (!n->linked) sig(c)->waiters.Push(n);
  }
  static void disarmSignal(const SelectCase& c, Node* n) {
    // A fired signal wakes every waiter: there is no wake to pass on.
    std::lock_guard<std::mutex> l(sig(c)->mu);
    if (n->linked) sig(c)->waiters.Remove(n);
  }

  static bool pollContext(const SelectCase& c) { return c.ctx_.Done(); }
  // Registers once for the whole Select, however often its loop arms the case, since the
  // registration is not a list node that a wake takes off.
  static void armContext(const SelectCase& c, Node* n) {
    if (!n->registered) {
      n->registered = true;
      Waker* w = n->waker;
      n->done = c.ctx_.OnDone([w] { w->Wake(); });
    }
  }
  static void disarmContext(const SelectCase&, Node* n) { n->done.Reset(); }

  static constexpr CaseOps kSignal{pollSignal, armSignal, disarmSignal};
  static constexpr CaseOps kContext{pollContext, armContext, disarmContext};

  static SelectCase make(const CaseOps* ops, std::shared_ptr<void> src) {
    SelectCase c;
    c.ops_ = ops;
    c.src_ = std::move(src);
    return c;
  }
};

namespace {

// A cheap generator for the order in which ready cases are tried.
uint64_t nextRandom() {
  thread_local uint64_t x =
      uint64_t(reinterpret_cast<uintptr_t>(&x)) ^
      uint64_t(SteadyClock::now().time_since_epoch().count());
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

}  // namespace

}  // namespace chan_internal

using chan_internal::Node;
using chan_internal::Waker;

int Select(const std::vector<SelectCase>& cases) {
  const size_t n = cases.size();
  // A random order of the cases, so that no ready case always loses.
  constexpr size_t kSmall = 16;
  std::array<uint32_t, kSmall> small;
  std::vector<uint32_t> large;
  uint32_t* order = small.data();
  if (n > kSmall) {
    large.resize(n);
    order = large.data();
  }
  for (size_t i = 0; i < n; ++i) order[i] = uint32_t(i);
  // A Fisher-Yates shuffle. For two cases there is one step, which swaps them or leaves them with
  // about equal chance.
  for (size_t i = n; i > 1; --i) {
    size_t j = size_t(chan_internal::nextRandom() % i);
    std::swap(order[i - 1], order[j]);
  }

  std::optional<SteadyTime> until;
  for (const SelectCase& c : cases) {
    if (c.at_ && (!until || *c.at_ < *until)) until = c.at_;
  }
  // Stops at the first case that completes, so no second receive takes a value. It returns the
  // caller's index, not the shuffled position.
  auto poll = [&]() -> int {
    SteadyTime now{};
    bool have_now = false;
    for (size_t k = 0; k < n; ++k) {
      const SelectCase& c = cases[order[k]];
      if (c.at_) {
        if (!have_now) {
          now = SteadyClock::now();
          have_now = true;
        }
        if (now >= *c.at_) return int(order[k]);
      } else if (c.ops_ != nullptr && c.ops_->poll(c)) {
        return int(order[k]);
      }
    }
    return -1;
  };
  if (int i = poll(); i >= 0) return i;

  Waker w;
  // Sized once and not resized: the wait lists keep pointers to these nodes.
  std::vector<Node> nodes(n);
  for (Node& node : nodes) node.waker = &w;
  int won = -1;
  for (;;) {
    // (Re-)linked before this poll, so a source that becomes ready after it
    // wakes the waker and the wait below returns at once. A node that a
    // wake took off its list goes back on here.
    for (size_t i = 0; i < n; ++i) {
      const SelectCase& c = cases[i];
      if (c.ops_ != nullptr) c.ops_->arm(c, &nodes[i]);
    }
    if ((won = poll()) >= 0) break;
    // The result is not needed: after a wake or a timeout alike, the next poll finds which case is
    // ready.
    w.Wait(until);
  }
  // The winner's node is disarmed too, as no list may keep a pointer into this stack frame. Here a
  // channel also passes on a wake this Select did not use.
  for (size_t i = 0; i < n; ++i) {
    const SelectCase& c = cases[i];
    if (c.ops_ != nullptr) c.ops_->disarm(c, &nodes[i]);
  }
  return won;
}

void Signal::Fire() const {
  std::lock_guard<std::mutex> l(s_->mu);
  if (s_->fired) return;
  s_->fired = true;
  s_->waiters.WakeAll();
}

bool Signal::Fired() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->fired;
}

Error Signal::Wait(const Context& ctx) const {
  // These checks come first because Select would choose at random between a fired signal and a
  // fired context.
  if (Fired()) return {};
  if (ctx.Done()) return ctx.Err();
  return Select({On(*this), On(ctx)}) == 0 ? Error() : ctx.Err();
}

SelectCase On(const Signal& sig) {
  return chan_internal::BaseOps::make(&chan_internal::BaseOps::kSignal, sig.s_);
}

SelectCase On(const Context& ctx) {
  SelectCase c;
  // A context that cannot fire becomes a default case, which Select neither polls nor registers.
  if (!ctx.CanFire()) return c;
  c.ops_ = &chan_internal::BaseOps::kContext;
  c.ctx_ = ctx;
  return c;
}

SelectCase After(Duration d) { return At(SteadyAfter(d)); }

SelectCase At(SteadyTime tp) {
  SelectCase c;
  c.at_ = tp;
  return c;
}

}  // namespace truvel
