#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/thread.h"

namespace truvel {

const Error& ErrCanceled = *new Error(Error::New("context canceled"));
const Error& ErrDeadlineExceeded =
    *new Error(Error::New("context deadline exceeded"));

SteadyTime SaturatingAdd(SteadyTime t, Duration d) {
  using Rep = Duration::rep;
  Rep out;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    return d > Duration::zero() ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(Duration(out));
}

namespace context_internal {

// The tree: a child holds its parent strongly (so the parent's err and
// callbacks outlive it) and sits in its parent's intrusive list of children,
// which the parent walks when it fires. Firing and release are both
// iterative, so the depth of a chain costs no stack.
struct State : std::enable_shared_from_this<State> {
  ~State();

  std::mutex mu;
  std::condition_variable cv;  // done, settled, and a running callback's end
  std::atomic<bool> done{false};
  bool settled = false;                // guarded by mu: the subtree is done
  Error err;                           // guarded by mu
  Error cause;                         // guarded by mu
  std::optional<SteadyTime> deadline;  // set before the state is shared
  Error deadline_cause;                // set before the state is shared
  // In registration order (ids grow), guarded by mu.
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t next_id = 1;            // guarded by mu
  uint64_t running_id = 0;         // guarded by mu
  std::thread::id running_thread;  // guarded by mu
  int efd = -1;                    // guarded by mu
  std::atomic<uint64_t> timer_key{0};
  unsigned timer_shard = 0;  // set before the state is shared

  std::shared_ptr<State> parent;  // set before the state is shared
  State* first_child = nullptr;   // guarded by mu
  State* prev = nullptr;          // guarded by parent->mu
  State* next = nullptr;          // guarded by parent->mu
};

namespace {

// Leaked on purpose, like the timer: contexts may be released during or
// after static destruction.
class EventfdPool {
 public:
  static EventfdPool& Get() {
    static EventfdPool* p = new EventfdPool;
    return *p;
  }
  // An eventfd with a zero count.
  int Take() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!free_.empty()) {
        int fd = free_.back();
        free_.pop_back();
        return fd;
      }
    }
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  // Takes back an eventfd; `raised` if it may hold a count.
  void Give(int fd, bool raised) {
    if (raised) {
      uint64_t v;
      if (::read(fd, &v, sizeof v) != sizeof v && errno != EAGAIN) {
        ::close(fd);
        return;
      }
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (free_.size() < kMax) {
        free_.push_back(fd);
        return;
      }
    }
    ::close(fd);
  }

 private:
  static constexpr size_t kMax = 1024;
  std::mutex mu_;
  std::vector<int> free_;
};

// Runs the callbacks of deadlines, so that the timer thread only marks
// contexts done. Threads are added while every one is busy, up to kMax;
// like the timer, it is never destroyed.
class CallbackPool {
 public:
  static CallbackPool& Get() {
    static CallbackPool* p = new CallbackPool;
    return *p;
  }

  // False when no thread could run `fn` (and `fn` is left to the caller).
  bool Post(std::function<void()>& fn) {
    std::lock_guard<std::mutex> l(mu_);
    if (idle_ == 0 && threads_.size() < kMax) {
      auto t = StartThread([this] { loop(); });
      if (t) {
        threads_.push_back(std::move(*t));
        idle_++;
      } else if (threads_.empty()) {
        return false;
      }
    }
    q_.push_back(std::move(fn));
    cv_.notify_one();
    return true;
  }

 private:
  static constexpr size_t kMax = 8;

  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return !q_.empty(); });
      auto fn = std::move(q_.front());
      q_.pop_front();
      idle_--;
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
      idle_++;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::vector<Thread> threads_;  // never joined: the pool lives for good
  int idle_ = 0;
};

void runCallbacks(const std::vector<std::shared_ptr<State>>& fired,
                  std::exception_ptr* first);

// Marks `root` and every descendant done with (err, cause), without calling
// out; returns the states it marked, root first. When root was already
// fired, waits until whoever fired it has marked its whole subtree.
std::vector<std::shared_ptr<State>> mark(const std::shared_ptr<State>& root,
                                         const Error& err, const Error& cause) {
  std::vector<std::shared_ptr<State>> marked, stack{root}, others;
  while (!stack.empty()) {
    std::shared_ptr<State> s = std::move(stack.back());
    stack.pop_back();
    std::unique_lock<std::mutex> l(s->mu);
    if (s->done.load(std::memory_order_relaxed)) {
      if (!s->settled) others.push_back(std::move(s));
      continue;
    }
    s->err = err;
    s->cause = cause;
    s->done.store(true, std::memory_order_release);
    if (s->efd >= 0) {
      uint64_t one = 1;
      (void)!::write(s->efd, &one, sizeof one);
    }
    for (State* c = s->first_child; c != nullptr; c = c->next) {
      // A child being destroyed (no owner left) unlinks itself; skip it.
      if (auto sp = c->weak_from_this().lock()) stack.push_back(std::move(sp));
    }
    l.unlock();
    s->cv.notify_all();
    marked.push_back(std::move(s));
  }
  // Nodes marked by another firing: its walk goes only downward from them,
  // never waits on ours, and calls nothing out, so this wait ends.
  for (const auto& o : others) {
    std::unique_lock<std::mutex> l(o->mu);
    o->cv.wait(l, [&] { return o->settled; });
  }
  for (const auto& s : marked) {
    {
      std::lock_guard<std::mutex> l(s->mu);
      s->settled = true;
    }
    s->cv.notify_all();
  }
  return marked;
}

}  // namespace

// The process-wide deadline timer: a min-heap of weak entries. Cancelling a
// context does not touch the heap (its timer_key goes to zero and the entry
// is skipped when due); stale entries are swept when they outnumber live
// ones, so churn costs one short locked push per deadline.
class Timer {
 public:
  // Deadlines are spread over a few timers, each with its own lock and
  // thread, by the thread that sets them, so that threads churning
  // deadlines do not all queue on one lock (nor keep the timer thread
  // from it).
  static constexpr unsigned kShards = 4;
  static Timer& Shard(unsigned i) {
    // Never destroyed: a context in a static, or one made by a thread still
    // running during exit, may use them at any time.
    static Timer* const shards = new Timer[kShards];
    return shards[i % kShards];
  }
  static unsigned PickShard() {
    static std::atomic<unsigned> next{0};
    thread_local unsigned mine = next.fetch_add(1) % kShards;
    return mine;
  }

  Timer() = default;

  uint64_t NewKey() { return next_key_.fetch_add(1) + 1; }

  // Queues the entry `key` (from NewKey, already in the state's timer_key).
  // An error when the timer thread could not be started.
  Error Add(SteadyTime at, uint64_t key, std::weak_ptr<State> s) {
    std::lock_guard<std::mutex> l(mu_);
    if (!thread_.Joinable()) {
      auto t = StartThread([this] { loop(); });
      if (!t) return t.error();
      thread_ = std::move(*t);
    }
    if (stale_.load(std::memory_order_relaxed) > 1024 &&
        stale_.load(std::memory_order_relaxed) > heap_.size() / 2) {
      sweep();
    }
    bool first = heap_.empty() || at < heap_.front().at;
    heap_.push_back(Entry{at, key, std::move(s)});
    std::push_heap(heap_.begin(), heap_.end(), later);
    if (first) cv_.notify_one();
    return {};
  }

  // An entry will never fire (its context was cancelled or released).
  void Stale() { stale_.fetch_add(1, std::memory_order_relaxed); }

 private:
  struct Entry {
    SteadyTime at;
    uint64_t key;
    std::weak_ptr<State> s;
  };
  static bool later(const Entry& a, const Entry& b) { return a.at > b.at; }

  void sweep() {
    auto dead = [](const Entry& e) {
      auto s = e.s.lock();
      return !s || s->timer_key.load(std::memory_order_relaxed) != e.key;
    };
    heap_.erase(std::remove_if(heap_.begin(), heap_.end(), dead), heap_.end());
    std::make_heap(heap_.begin(), heap_.end(), later);
    stale_.store(0, std::memory_order_relaxed);
  }

  void loop() {
    std::vector<Entry> due;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(l);
        continue;
      }
      SteadyTime now = SteadyClock::now();
      SteadyTime next = heap_.front().at;  // a copy: the heap moves
      if (now < next) {
        cv_.wait_until(l, next);
        continue;
      }
      while (!heap_.empty() && heap_.front().at <= now) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        due.push_back(std::move(heap_.back()));
        heap_.pop_back();
      }
      l.unlock();
      for (Entry& e : due) fire(e);
      due.clear();
      l.lock();
    }
  }

  static void fire(const Entry& e) {
    auto s = e.s.lock();
    if (!s) return;
    uint64_t key = e.key;
    if (!s->timer_key.compare_exchange_strong(key, 0)) return;
    auto marked =
        mark(s, ErrDeadlineExceeded,
             s->deadline_cause ? s->deadline_cause : ErrDeadlineExceeded);
    if (marked.empty()) return;
    auto run = [m = std::move(marked)]() mutable {
      runCallbacks(m, nullptr);
      // Released here, on the pool, not on the timer thread.
      m.clear();
    };
    std::function<void()> fn(std::move(run));
    if (!CallbackPool::Get().Post(fn)) fn();  // no pool: here, late or not
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> heap_;  // a min-heap on `at`
  std::atomic<uint64_t> next_key_{0};
  Thread thread_;  // never joined: the timer lives for good
  std::atomic<size_t> stale_{0};
};

namespace {

// Releases of parents deferred by the destructor running below, so that
// dropping the leaf of a long chain releases the chain in a loop rather than
// by recursion.
thread_local std::vector<std::shared_ptr<State>>* releasing = nullptr;

void release(std::shared_ptr<State> p) {
  if (releasing != nullptr) {
    releasing->push_back(std::move(p));
    return;
  }
  std::vector<std::shared_ptr<State>> pending;
  releasing = &pending;
  p.reset();
  while (!pending.empty()) {
    std::shared_ptr<State> q = std::move(pending.back());
    pending.pop_back();
    q.reset();
  }
  releasing = nullptr;
}

void runCallbacksOf(State* s, std::exception_ptr* first);

void runCallbacks(const std::vector<std::shared_ptr<State>>& fired,
                  std::exception_ptr* first) {
  for (const auto& s : fired) runCallbacksOf(s.get(), first);
}

void runCallbacksOf(State* s, std::exception_ptr* first) {
  {
    if (s->timer_key.exchange(0) != 0) Timer::Shard(s->timer_shard).Stale();
    // One at a time, taken under the lock, so that unregistering one that
    // has not started yet keeps it from running.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> l(s->mu);
        if (s->running_id != 0) {
          s->running_id = 0;
          s->cv.notify_all();
        }
        if (s->callbacks.empty()) break;
        auto it = s->callbacks.begin();
        fn = std::move(it->second);
        s->running_id = it->first;
        s->running_thread = std::this_thread::get_id();
        s->callbacks.erase(it);
      }
      try {
        fn();
      } catch (...) {
        if (first != nullptr && !*first) *first = std::current_exception();
      }
    }
  }
}

}  // namespace

State::~State() {
  if (timer_key.load(std::memory_order_relaxed) != 0) {
    Timer::Shard(timer_shard).Stale();
  }
  if (efd >= 0) {
    EventfdPool::Get().Give(efd, done.load(std::memory_order_relaxed));
  }
  if (parent) {
    {
      std::lock_guard<std::mutex> l(parent->mu);
      if (prev != nullptr) {
        prev->next = next;
      } else {
        parent->first_child = next;
      }
      if (next != nullptr) next->prev = prev;
    }
    release(std::move(parent));
  }
}

// Fires `s` from a cancel function: marks the subtree, then runs its
// callbacks on this thread.
void fireNow(const std::shared_ptr<State>& s, const Error& err,
             const Error& c) {
  const Error& cause = c ? c : err;
  std::exception_ptr first;
  {
    // Most contexts have no children: mark this one without the lists.
    std::unique_lock<std::mutex> l(s->mu);
    if (!s->done.load(std::memory_order_relaxed) && s->first_child == nullptr) {
      s->err = err;
      s->cause = cause;
      s->done.store(true, std::memory_order_release);
      s->settled = true;
      if (s->efd >= 0) {
        uint64_t one = 1;
        (void)!::write(s->efd, &one, sizeof one);
      }
      l.unlock();
      s->cv.notify_all();
      runCallbacksOf(s.get(), &first);
      if (first) std::rethrow_exception(first);
      return;
    }
  }
  auto marked = mark(s, err, cause);
  runCallbacks(marked, &first);
  if (first) std::rethrow_exception(first);
}

struct Access {
  static std::pair<Context, CancelFunc> child(const Context& parent,
                                              std::optional<SteadyTime> at,
                                              Error cause) {
    auto s = std::make_shared<State>();
    const auto& p = parent.s_;
    s->deadline = p ? p->deadline : std::nullopt;
    bool own_deadline = at && (!s->deadline || *at < *s->deadline);
    if (own_deadline) {
      s->deadline = at;
      s->deadline_cause = std::move(cause);
    }
    if (p) {
      std::lock_guard<std::mutex> l(p->mu);
      if (p->done.load(std::memory_order_relaxed)) {
        // Born fired: nothing can have registered on it yet.
        s->err = p->err;
        s->cause = p->cause;
        s->settled = true;
        s->done.store(true, std::memory_order_release);
        return {Context(s), CancelFunc(s)};
      }
      s->parent = p;
      s->next = p->first_child;
      if (s->next != nullptr) s->next->prev = s.get();
      p->first_child = s.get();
    }
    // A deadline of SteadyTime::max() is "never": no timer entry.
    if (own_deadline && *at != SteadyTime::max()) {
      if (SteadyClock::now() >= *at) {
        fireNow(s, ErrDeadlineExceeded, s->deadline_cause);
      } else {
        // The key is in place before the entry exists, so the timer finds
        // it. A cancellation in between zeroes it, leaving a stale entry.
        s->timer_shard = Timer::PickShard();
        Timer& timer = Timer::Shard(s->timer_shard);
        uint64_t key = timer.NewKey();
        s->timer_key.store(key);
        if (Error e = timer.Add(*at, key, s)) {
          // Without a timer the deadline could never fire: end the context
          // now, with the reason as its cause, rather than wait for ever.
          s->timer_key.store(0);
          fireNow(s, ErrDeadlineExceeded, Errorf("deadline timer: %w", e));
        }
      }
    }
    return {Context(s), CancelFunc(s)};
  }
};

}  // namespace context_internal

using context_internal::Access;
using context_internal::State;

DoneHandle::DoneHandle(DoneHandle&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

DoneHandle& DoneHandle::operator=(DoneHandle&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void DoneHandle::Reset() {
  if (!state_) return;
  std::function<void()> dropped;  // destroyed outside the lock
  {
    std::unique_lock<std::mutex> l(state_->mu);
    auto& cbs = state_->callbacks;
    auto it = std::lower_bound(
        cbs.begin(), cbs.end(), id_,
        [](const auto& e, uint64_t id) { return e.first < id; });
    if (it != cbs.end() && it->first == id_) {
      dropped = std::move(it->second);
      cbs.erase(it);
    } else if (state_->running_thread != std::this_thread::get_id()) {
      state_->cv.wait(l, [&] { return state_->running_id != id_; });
    }
  }
  context_internal::release(std::move(state_));
  id_ = 0;
}

bool Context::Done() const {
  return s_ && s_->done.load(std::memory_order_acquire);
}

Error Context::Err() const {
  if (!s_) return {};
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  if (!s_) return {};
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->cause;
}

std::optional<SteadyTime> Context::Deadline() const {
  return s_ ? s_->deadline : std::nullopt;
}

void Context::Wait() const {
  if (!s_) {
    // Nothing can wake this: block for good, as asked.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait(l, [&] { return s_->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(SteadyAfter(d)); }

bool Context::WaitUntil(SteadyTime tp) const {
  if (tp == SteadyTime::max()) {
    Wait();
    return true;
  }
  if (!s_) {
    std::this_thread::sleep_until(tp);
    return false;
  }
  std::unique_lock<std::mutex> l(s_->mu);
  return s_->cv.wait_until(
      l, tp, [&] { return s_->done.load(std::memory_order_relaxed); });
}

DoneHandle Context::OnDone(std::function<void()> fn) const {
  if (!s_) return {};
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (!s_->done.load(std::memory_order_relaxed)) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace_back(id, std::move(fn));
      return DoneHandle(s_, id);
    }
  }
  fn();
  return {};
}

int Context::Fd() const {
  if (!s_) return -1;
  std::lock_guard<std::mutex> l(s_->mu);
  if (s_->efd < 0) {
    s_->efd = context_internal::EventfdPool::Get().Take();
    if (s_->efd >= 0 && s_->done.load(std::memory_order_relaxed)) {
      uint64_t one = 1;
      (void)!::write(s_->efd, &one, sizeof one);
    }
  }
  return s_->efd;
}

void CancelFunc::operator()(Error cause) const {
  if (s_) context_internal::fireNow(s_, ErrCanceled, cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Access::child(parent, std::nullopt, {});
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d,
                                           Error cause) {
  return Access::child(parent, SteadyAfter(d), std::move(cause));
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            SteadyTime deadline, Error cause) {
  return Access::child(parent, deadline, std::move(cause));
}

Context WithoutCancel(const Context&) { return Context(); }

Error Sleep(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return ctx.Err();
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace truvel
