#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace truvel {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace context_internal {

struct State {
  ~State();
  void Fire(const Error& err, const Error& cause);

  std::mutex mu;
  std::condition_variable cv;  // done, and a running callback's end
  std::atomic<bool> done{false};
  Error err;                           // guarded by mu
  Error cause;                         // guarded by mu
  std::optional<SteadyTime> deadline;  // set before the state is shared
  Error deadline_cause;                // set before the state is shared
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                                 // guarded by mu
  uint64_t running_id = 0;                              // guarded by mu
  std::thread::id running_thread;                       // guarded by mu
  int efd = -1;                                         // guarded by mu
  DoneHandle parent_reg;                                // guarded by mu
  uint64_t timer_key = 0;                               // guarded by mu
};

// The process-wide deadline timer. Entries hold weak references, so a
// context dropped before its deadline costs nothing but its removal.
class Timer {
 public:
  static Timer& Get() {
    static Timer t;
    return t;
  }

  uint64_t Add(SteadyTime at, std::weak_ptr<State> s) {
    std::lock_guard<std::mutex> l(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    uint64_t key = ++next_key_;
    bool first = q_.empty() || at < q_.begin()->first.first;
    q_.emplace(std::make_pair(at, key), std::move(s));
    if (first) cv_.notify_one();
    return key;
  }

  void Remove(SteadyTime at, uint64_t key) {
    std::lock_guard<std::mutex> l(mu_);
    q_.erase(std::make_pair(at, key));
  }

  ~Timer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Timer() = default;

  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto at = q_.begin()->first.first;
      if (SteadyClock::now() < at) {
        cv_.wait_until(l, at);
        continue;
      }
      std::weak_ptr<State> w = std::move(q_.begin()->second);
      q_.erase(q_.begin());
      l.unlock();
      if (auto s = w.lock()) {
        Error cause;
        {
          std::lock_guard<std::mutex> sl(s->mu);
          s->timer_key = 0;
          cause = s->deadline_cause;
        }
        s->Fire(ErrDeadlineExceeded, cause);
      }
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<State>> q_;
  uint64_t next_key_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

State::~State() {
  if (timer_key != 0 && deadline) Timer::Get().Remove(*deadline, timer_key);
  if (efd >= 0) ::close(efd);
}

void State::Fire(const Error& e, const Error& c) {
  DoneHandle reg;
  uint64_t tkey = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = e;
    cause = c ? c : e;
    done.store(true, std::memory_order_release);
    if (efd >= 0) {
      uint64_t one = 1;
      (void)!::write(efd, &one, sizeof one);
    }
    reg = std::move(parent_reg);
    tkey = timer_key;
    timer_key = 0;
  }
  cv.notify_all();
  reg.Reset();
  if (tkey != 0) Timer::Get().Remove(*deadline, tkey);
  // Callbacks run one at a time, taken from the map under the lock, so that
  // unregistering one that has not started yet keeps it from running.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu);
      if (running_id != 0) {
        running_id = 0;
        cv.notify_all();
      }
      if (callbacks.empty()) return;
      auto it = callbacks.begin();
      fn = std::move(it->second);
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      callbacks.erase(it);
    }
    fn();
  }
}

struct Access {
  static std::pair<Context, CancelFunc> child(const Context& parent,
                                              std::optional<SteadyTime> at,
                                              Error cause) {
    auto s = std::make_shared<State>();
    auto p = parent.s_;
    s->deadline = p ? p->deadline : std::nullopt;
    bool own_deadline = at && (!s->deadline || *at < *s->deadline);
    if (own_deadline) {
      s->deadline = at;
      s->deadline_cause = std::move(cause);
    }
    if (p) {
      State* raw = s.get();
      std::weak_ptr<State> w = s;
      // The parent outlives its callbacks' runs, so a raw pointer to it is
      // safe inside; the child is reached weakly so it may go first.
      State* praw = p.get();
      DoneHandle h = parent.OnDone([w, praw] {
        if (auto c = w.lock()) {
          Error e, ca;
          {
            std::lock_guard<std::mutex> l(praw->mu);
            e = praw->err;
            ca = praw->cause;
          }
          c->Fire(e, ca);
        }
      });
      std::unique_lock<std::mutex> l(raw->mu);
      if (!raw->done.load(std::memory_order_relaxed)) {
        raw->parent_reg = std::move(h);
      } else {
        l.unlock();
        h.Reset();
      }
    }
    if (own_deadline && !s->done.load()) {
      if (SteadyClock::now() >= *at) {
        s->Fire(ErrDeadlineExceeded, s->deadline_cause);
      } else {
        uint64_t key = Timer::Get().Add(*at, s);
        std::unique_lock<std::mutex> l(s->mu);
        if (!s->done.load(std::memory_order_relaxed)) {
          s->timer_key = key;
        } else {
          l.unlock();
          Timer::Get().Remove(*at, key);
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
    auto it = state_->callbacks.find(id_);
    if (it != state_->callbacks.end()) {
      dropped = std::move(it->second);
      state_->callbacks.erase(it);
    } else if (state_->running_thread != std::this_thread::get_id()) {
      state_->cv.wait(l, [&] { return state_->running_id != id_; });
    }
  }
  state_.reset();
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

bool Context::WaitFor(Duration d) const {
  return WaitUntil(SteadyClock::now() + d);
}

bool Context::WaitUntil(SteadyTime tp) const {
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
      s_->callbacks.emplace(id, std::move(fn));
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
    bool done = s_->done.load(std::memory_order_relaxed);
    s_->efd = ::eventfd(done ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return s_->efd;
}

void CancelFunc::operator()(Error cause) const {
  if (s_) s_->Fire(ErrCanceled, cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Access::child(parent, std::nullopt, {});
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d,
                                           Error cause) {
  return Access::child(parent, SteadyClock::now() + d, std::move(cause));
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
