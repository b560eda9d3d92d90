// A pool of worker threads that grows with the work, up to a ceiling, and
// shrinks again when idle: idle connections cost no thread, only requests
// being answered do.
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

namespace truvel::daemon {

class WorkerPool {
 public:
  // At most `max_threads` run at once; beyond `keep_idle` threads, one that
  // has been idle for `idle_time` ends.
  WorkerPool(std::string name, size_t max_threads, size_t keep_idle,
             Logger log, Duration idle_time = std::chrono::seconds(10));
  // Stops (see Stop).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `fn` on a worker, queued while every worker is busy. False (and
  // `fn` dropped) once the pool is stopping.
  bool Submit(std::function<void()> fn);

  // Refuses new work, runs what is queued, and joins every thread.
  void Stop();

  // Threads alive and work waiting for one, for tests and benchmarks.
  size_t Threads() const;
  size_t Queued() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void run(std::list<Worker>::iterator self);
  // Under mu_: joins workers that have ended.
  void reapLocked();

  const std::string name_;
  const size_t max_;
  const size_t keep_;
  const Duration idle_time_;
  Logger log_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  size_t alive_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  SteadyTime last_full_log_{};
  size_t full_unlogged_ = 0;
};

}  // namespace truvel::daemon
