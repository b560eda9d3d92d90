// Tells when the peers of waiting connections hang up, so that a long wait
// on behalf of a client that has gone ends at once (one thread for all).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/fd.h"

namespace truvel::daemon {

class HangupWatcher {
 public:
  HangupWatcher();
  // Stops and joins the watching thread.
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // While the returned handle lives, `cancel` is called (once) when the
  // peer of `fd` hangs up. `fd` must stay open while the handle lives.
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& o) noexcept : w_(o.w_), id_(o.id_) { o.w_ = nullptr; }
    Handle& operator=(Handle&&) = delete;
    Handle(const Handle&) = delete;
    ~Handle();

   private:
    friend class HangupWatcher;
    Handle(HangupWatcher* w, uint64_t id) : w_(w), id_(id) {}
    HangupWatcher* w_ = nullptr;
    uint64_t id_ = 0;
  };
  Handle Watch(int fd, CancelFunc cancel);

 private:
  void loop();
  void wake();

  struct Entry {
    int fd;
    CancelFunc cancel;
  };
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 0;
  bool quit_ = false;
  UniqueFd event_;  // an eventfd: the set changed, or quit
  std::thread thread_;
};

}  // namespace truvel::daemon
