// Threads that are always joined and whose start reports an Error instead
// of throwing. Every thread of the program starts through StartThread.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace truvel {

// Owns one running thread and joins it when dropped. Move-only.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& o) noexcept = default;
  Thread& operator=(Thread&& o) noexcept {
    if (this != &o) {
      Join();
      t_ = std::move(o.t_);
    }
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { Join(); }

  // Waits for the thread to end. Called on the thread itself (its last
  // owner dropped it from inside), it lets the thread end on its own
  // instead, since a thread cannot wait for itself.
  void Join();
  bool Joinable() const { return t_.joinable(); }
  std::thread::id Id() const { return t_.get_id(); }

 private:
  friend Result<Thread> StartThread(std::function<void()> fn,
                                    std::string_view name);
  explicit Thread(std::thread t) : t_(std::move(t)) {}
  std::thread t_;
};

// Runs `fn` on a new thread. When the system cannot make one (a limit on
// processes or a pids cgroup): "start thread: <errno text>" (e.g. resource
// temporarily unavailable). `name` says what the thread is for; it names
// the thread (cut to the system's 15 bytes) and is what the test hook sees.
Result<Thread> StartThread(std::function<void()> fn,
                           std::string_view name = "");

// Tests only: while set, a start whose name `refuse` answers true with
// fails as a refused one does (EAGAIN). Unset it with an empty function.
void SetThreadRefusalForTest(std::function<bool(std::string_view)> refuse);

}  // namespace truvel
