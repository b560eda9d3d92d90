#include "cli/env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/fs.h"

namespace truvel::cli {
namespace {

// The write end of the pipe that the handler reports signals on; -1 when no
// watcher is active. A handler may run on any thread, so it only writes.
std::atomic<int> signalPipe{-1};

void onSignal(int sig) {
  int fd = signalPipe.load();
  if (fd >= 0) {
    int saved = errno;
    char b = char(sig);
    (void)!write(fd, &b, 1);
    errno = saved;
  }
}

// Watches SIGINT and SIGTERM with a handler that writes to a pipe, read by a
// thread of its own: a handler works whichever thread the signal lands on.
// The stop function (or dropping its last copy) restores the previous
// handlers and joins the thread.
std::pair<Context, std::function<void()>> watchSignals(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  int sig[2], stop[2];
  if (pipe2(sig, O_CLOEXEC | O_NONBLOCK) != 0) return {ctx, [] {}};
  if (pipe2(stop, O_CLOEXEC) != 0) {
    close(sig[0]);
    close(sig[1]);
    return {ctx, [] {}};
  }
  struct Watch {
    std::mutex mu;
    std::thread th;
    int sig[2], stop[2];
    struct sigaction oldInt, oldTerm;

    void Stop() {
      std::lock_guard<std::mutex> l(mu);
      if (!th.joinable()) return;
      sigaction(SIGINT, &oldInt, nullptr);
      sigaction(SIGTERM, &oldTerm, nullptr);
      signalPipe.store(-1);
      (void)!write(stop[1], "x", 1);
      th.join();
      for (int fd : {sig[0], sig[1], stop[0], stop[1]}) close(fd);
    }
    ~Watch() { Stop(); }
  };
  auto w = std::make_shared<Watch>();
  std::copy(sig, sig + 2, w->sig);
  std::copy(stop, stop + 2, w->stop);
  w->th = std::thread([rd = sig[0], quit = stop[0], cancel] {
    pollfd fds[2] = {{rd, POLLIN, 0}, {quit, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      char b;
      if (fds[0].revents && read(rd, &b, 1) == 1) {
        cancel();
        return;
      }
    }
  });
  signalPipe.store(sig[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &w->oldInt);
  sigaction(SIGTERM, &sa, &w->oldTerm);
  return {ctx, [w] { w->Stop(); }};
}

}  // namespace

bool stdinIsTerminal() {
  auto st = Fstat(0);
  return st.has_value() && st->type == FileType::kCharDevice;
}

Env FillEnv(Env env) {
  if (!env.Stdout) env.Stdout = std::make_shared<FdWriter>(1);
  if (!env.Stderr) env.Stderr = std::make_shared<FdWriter>(2);
  if (!env.Interactive) {
    if (!env.Stdin) {
      env.Interactive = stdinIsTerminal;
    } else {
      env.Interactive = [] { return false; };
    }
  }
  if (!env.Stdin) env.Stdin = std::make_shared<FdReader>(0);
  if (!env.Signals) env.Signals = watchSignals;
  if (!env.Executable) {
    env.Executable = []() -> Result<std::string> {
      char buf[4096];
      ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
      if (n < 0) return Fail(SyscallError("readlink /proc/self/exe", errno));
      return std::string(buf, size_t(n));
    };
  }
  return env;
}

}  // namespace truvel::cli
