/*
 * Runs submitted functions on threads that are started on demand and joined later. A submission
 * queues its job under one mutex, then wakes an idle worker, starts a new one or leaves the job
 * for a busy one. Workers take jobs from the front, run them with the mutex released, and mark
 * themselves done when they end; the next submission or the stop joins them. The queue and its
 * counters change only under that mutex.
 */
#include "daemon/worker_pool.h"

namespace truvel::daemon {

namespace {
// A crowd at the ceiling is told about at most this often.
constexpr Duration kFullLogEvery = std::chrono::seconds(10);
}  // namespace

// A ceiling of 0 is raised to 1, since with no thread allowed queued work would never run.
WorkerPool::WorkerPool(std::string name, size_t max_threads, size_t keep_idle,
                       Logger log, Duration idle_time, Bounds bounds)
    : name_(std::move(name)),
      max_(max_threads == 0 ? 1 : max_threads),
      keep_(keep_idle),
      idle_time_(idle_time),
      bounds_(bounds),
      log_(std::move(log)) {}

WorkerPool::~WorkerPool() { Stop(); }

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// A worker sets `done` under mu_ as its last act, so one seen done here has already released the
// lock and Join waits only for its thread to exit.
void WorkerPool::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.Join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

WorkerPool::Submitted WorkerPool::Submit(std::function<void()> fn,
                                         size_t bytes) {
  return submit(Job{std::move(fn), bytes}, true);
}

bool WorkerPool::Resume(std::function<void()> fn) {
  return submit(Job{std::move(fn), 0}, false) == Submitted::kTaken;
}

WorkerPool::Submitted WorkerPool::submit(Job job, bool bounded) {
  std::string full_msg;
  size_t full_count = 0;
  std::string spawn_err;
  bool taken = true;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Submitted::kStopping;
    reapLocked();
    // A request alone over the byte bound still goes in when none waits.
    if (bounded &&
        (queue_.size() >= bounds_.requests ||
         (!queue_.empty() && queued_bytes_ + job.bytes > bounds_.bytes))) {
      return Submitted::kFull;
    }
    queued_bytes_ += job.bytes;
    queue_.push_back(std::move(job));
    // idle_ falls only once a woken worker holds the lock again, so it is compared with the whole
    // queue: with 1 idle worker and 2 jobs queued, the second job gets a new thread.
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
    } else if (alive_ < max_) {
      auto it = workers_.emplace(workers_.end());
      // The new thread blocks on mu_ until this call releases it, so its handle is stored and
      // alive_ counted before it can take a job or end.
      auto t = StartThread([this, it] { run(it); });
      if (t) {
        it->thread = std::move(*t);
        alive_++;
      } else {
        // Out of threads: the work waits for a worker that is running.
        workers_.erase(it);
        spawn_err = t.error().message();
      }
    } else {
      full_count = ++full_unlogged_;
      SteadyTime now = SteadyClock::now();
      if (now - last_full_log_ >= kFullLogEvery) {
        last_full_log_ = now;
        full_unlogged_ = 0;
        full_msg = "busy";
      }
    }
    if (!spawn_err.empty() && alive_ == 0) {
      // Nobody would ever take it.
      queued_bytes_ -= queue_.back().bytes;
      queue_.pop_back();
      taken = false;
    }
  }
  // Never log under the lock.
  if (!full_msg.empty()) {
    log_.Warn("requests at the limit; waiting for a free worker",
              {{"pool", name_},
               {"limit", int64_t(max_)},
               {"waiting", int64_t(full_count)}});
  }
  if (!spawn_err.empty()) {
    log_.Error("no thread for a worker", {{"pool", name_}, {"err", spawn_err}});
    return taken ? Submitted::kTaken : Submitted::kFull;
  }
  return Submitted::kTaken;
}

void WorkerPool::run(std::list<Worker>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      idle_++;
      bool woken = cv_.wait_for(lock, idle_time_,
                                [&] { return !queue_.empty() || stopping_; });
      idle_--;
      // Not woken means the queue is still empty, so leaving strands no job. With keep_ 2 and 3
      // alive, the first to time out ends and the others stay.
      if (!woken && alive_ > keep_) break;
      continue;
    }
    auto fn = std::move(queue_.front().fn);
    queued_bytes_ -= queue_.front().bytes;
    queue_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // what it holds goes before the lock is taken
    lock.lock();
  }
  alive_--;
  self->done = true;
}

void WorkerPool::Stop() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Workers run what is queued, then end; none is added from now on.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      all.splice(all.end(), workers_);
    }
    if (all.empty()) return;
    // Joined without mu_, which the workers need to drain the queue and to end. The splice moved
    // the list nodes without copying them, so each worker's `self` is still valid.
    for (auto& w : all) w.thread.Join();
    all.clear();
  }
}

}  // namespace truvel::daemon
