// A pool of worker threads that grows with the work, up to a ceiling, and
// shrinks again when idle: idle connections cost no thread, only requests
// being answered do. Its queue is bounded in requests and in bytes, so
// that a crowd of big requests is refused rather than held in memory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/thread.h"

namespace truvel::daemon {

// How much work a pool's queue holds at most.
struct PoolBounds {
  size_t requests = 4096;  // queued at once
  size_t bytes = 256 << 20;
};

class WorkerPool {
 public:
  using Bounds = PoolBounds;
  // At most `max_threads` run at once; beyond `keep_idle` threads, one that
  // has been idle for `idle_time` ends.
  WorkerPool(std::string name, size_t max_threads, size_t keep_idle, Logger log,
             Duration idle_time = std::chrono::seconds(10), Bounds bounds = {});
  // Stops (see Stop).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  enum class Submitted { kTaken, kFull, kStopping };
  // Runs `fn` on a worker, queued while every worker is busy; `bytes` (what
  // it holds) count against the bound while it waits. kFull when the queue
  // is at its bounds, kStopping once the pool stops; `fn` is then dropped.
  Submitted Submit(std::function<void()> fn, size_t bytes = 0);
  // Work accepted earlier (a parked request woken): queued whatever the
  // bounds, since refusing it would lose what it holds. False once the
  // pool is stopping.
  bool Resume(std::function<void()> fn);

  // Refuses new work, runs what is queued, and joins every thread.
  void Stop();

  // Threads alive and work waiting for one, for tests and benchmarks.
  size_t Threads() const;
  size_t Queued() const;

 private:
  struct Worker {
    Thread thread;
    bool done = false;
  };
  struct Job {
    std::function<void()> fn;
    size_t bytes = 0;
  };
  Submitted submit(Job job, bool bounded);
  void run(std::list<Worker>::iterator self);
  // Under mu_: joins workers that have ended.
  void reapLocked();

  const std::string name_;
  const size_t max_;
  const size_t keep_;
  const Duration idle_time_;
  const Bounds bounds_;
  Logger log_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  size_t queued_bytes_ = 0;
  std::list<Worker> workers_;
  size_t alive_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  SteadyTime last_full_log_{};
  size_t full_unlogged_ = 0;
};

}  // namespace truvel::daemon
