/*
 * Turns SIGHUP into calls of a function on an ordinary thread. The handler only writes a byte to a
 * non-blocking pipe; the watch's thread polls that pipe, empties it and makes the call. Start
 * claims a process-wide flag and installs the handler before the thread begins. The destructor
 * restores the handler, cancels the context, joins the thread and only then frees the flag, so two
 * watches never read the pipe at once.
 */
#include "cli/hangup.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "base/fs.h"
#include "base/thread.h"

namespace truvel::cli {

namespace {

// The pipe the handler writes to. Made once and never closed, so that a
// handler still running while a watch ends never writes into a descriptor
// that was reused.
std::atomic<int> reportFd{-1};
int readFd = -1;
std::atomic<bool> watching{false};

void onHangup(int) {
  int fd = reportFd.load();
  if (fd < 0) return;
  // The signal may interrupt code that is about to read errno, and write can change it.
  int saved = errno;
  char b = 1;
  (void)!::write(fd, &b, 1);
  errno = saved;
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

struct HangupWatch::Impl {
  struct sigaction old {};
  std::pair<Context, CancelFunc> stop = WithCancel(Context());
  Thread thread;
};

Result<std::unique_ptr<HangupWatch>> HangupWatch::Start(
    std::function<void(const Context&)> fn) {
  if (watching.exchange(true)) {
    return Fail(Error::New("hangup watch: already started"));
  }
  if (readFd < 0) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
      watching = false;
      return Fail(SyscallError("hangup watch: pipe", errno));
    }
    readFd = p[0];
    reportFd.store(p[1]);
  }
  // A byte left from an earlier watch would cause a call without a new SIGHUP.
  drain(readFd);
  auto impl = std::make_unique<Impl>();
  struct sigaction sa {};
  sa.sa_handler = onHangup;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGHUP, &sa, &impl->old) != 0) {
    watching = false;
    return Fail(SyscallError("hangup watch: sigaction", errno));
  }
  Context stop = impl->stop.first;
  auto t = StartThread([fn = std::move(fn), stop] {
    for (;;) {
      struct pollfd fds[2] = {{readFd, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
      // If the context has no descriptor, poll wakes every 100 ms so that Done is still checked.
      int n = ::poll(fds, stop.Fd() >= 0 ? 2 : 1, stop.Fd() >= 0 ? -1 : 100);
      if (stop.Done()) return;
      if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
      drain(readFd);  // the hangups so far are one reload
      fn(stop);
    }
  });
  if (!t) {
    (void)::sigaction(SIGHUP, &impl->old, nullptr);
    watching = false;
    return Fail(t.error());
  }
  impl->thread = std::move(*t);
  return std::unique_ptr<HangupWatch>(new HangupWatch(std::move(impl)));
}

HangupWatch::HangupWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HangupWatch::~HangupWatch() {
  (void)::sigaction(SIGHUP, &impl_->old, nullptr);
  impl_->stop.second();
  impl_->thread.Join();
  watching = false;
}

}  // namespace truvel::cli
