// One thread for all the held seat sessions of a process: it drains what
// the daemon sends on their connections and tells each when its connection
// has ended. A supervisor of hundreds of seats holds as many sessions and
// needs no thread per session for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "base/fd.h"
#include "base/thread.h"

namespace truvel::daemonclient {

class SessionWatch {
 public:
  // The process's watch. Its thread runs while it watches something and
  // is joined when the last connection is removed.
  static SessionWatch& Get();

  // Watches `fd` (open until Remove returns) until its peer ends the
  // connection; `on_end` then runs once on the watch's thread and must be
  // short. Fails when no thread can be started for the watch.
  Result<uint64_t> Add(int fd, std::function<void()> on_end);

  // Stops watching. On return `on_end` is not running and will not run.
  void Remove(uint64_t id);

 private:
  SessionWatch() = default;
  void loop();
  void wake();

  std::mutex mu_;
  std::condition_variable idle_;  // the entry being ended is done
  struct Entry {
    int fd;
    std::function<void()> on_end;
  };
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;
  uint64_t ending_ = 0;  // the id whose on_end runs now
  UniqueFd epoll_;
  UniqueFd event_;
  Thread thread_;
  bool quit_ = false;
};

}  // namespace truvel::daemonclient
