/*
 * Starts threads, turning a failed start into an Error, and joins them. A start asks the test hook
 * first and the system second; either refusal comes back as a "start thread" error.
 */
#include "base/thread.h"

#include <errno.h>
#include <pthread.h>

#include <mutex>
#include <string>
#include <system_error>

#include "base/fs.h"

namespace truvel {

namespace {

std::mutex hookMu;
std::function<bool(std::string_view)> refusal;  // guarded by hookMu

bool refused(std::string_view name) {
  std::lock_guard<std::mutex> l(hookMu);
  // The hook runs with hookMu held, so it must not start a thread or replace itself: the mutex is
  // not recursive.
  return refusal && refusal(name);
}

}  // namespace

void Thread::Join() {
  if (!t_.joinable()) return;
  if (t_.get_id() == std::this_thread::get_id()) {
    t_.detach();
    return;
  }
  t_.join();
}

void SetThreadRefusalForTest(std::function<bool(std::string_view)> refuse) {
  std::lock_guard<std::mutex> l(hookMu);
  refusal = std::move(refuse);
}

Result<Thread> StartThread(std::function<void()> fn, std::string_view name) {
  if (refused(name)) return Fail(SyscallError("start thread", EAGAIN));
  try {
    std::thread t(std::move(fn));
    if (!name.empty()) {
      // The system's limit is 16 bytes with the ending NUL; a longer name would be rejected whole.
      std::string n(name.substr(0, 15));
      (void)pthread_setname_np(t.native_handle(), n.c_str());
    }
    return Thread(std::move(t));
  } catch (const std::system_error& e) {
    return Fail(SyscallError("start thread", e.code().value()));
  }
}

}  // namespace truvel
