/*
 * Starts threads with a failed start turned into an Error, and ends them by joining, or by
 * detaching when a thread drops its own handle.
 */
#include "base/thread.h"

#include <system_error>

#include "base/fs.h"

namespace truvel {

void Thread::Join() {
  if (!t_.joinable()) return;
  if (t_.get_id() == std::this_thread::get_id()) {
    t_.detach();
    return;
  }
  t_.join();
}

Result<Thread> StartThread(std::function<void()> fn) {
  try {
    return Thread(std::thread(std::move(fn)));
  } catch (const std::system_error& e) {
    return Fail(SyscallError("start thread", e.code().value()));
  }
}

}  // namespace truvel
