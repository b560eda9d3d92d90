#include "cli/env.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/fs.h"

namespace truvel::cli {
namespace {

// Watches SIGINT and SIGTERM on a signalfd from its own thread. The signals
// are blocked in the calling thread (and so in every thread started after),
// which is what lets the signalfd see them instead of the default action.
std::pair<Context, std::function<void()>> watchSignals(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  int stop[2] = {-1, -1};
  if (sfd < 0 || pipe2(stop, O_CLOEXEC) != 0) {
    if (sfd >= 0) close(sfd);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return {ctx, [] {}};
  }
  // Shared by every copy of the stop function; the first call stops.
  struct Watch {
    std::mutex mu;
    std::thread th;
    int sfd, rd, wr;
    sigset_t old;
  };
  auto w = std::make_shared<Watch>();
  w->sfd = sfd;
  w->rd = stop[0];
  w->wr = stop[1];
  w->old = old;
  w->th = std::thread([sfd, rd = stop[0], cancel] {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {rd, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      signalfd_siginfo si;
      if (fds[0].revents && read(sfd, &si, sizeof si) == sizeof si) {
        cancel();
        return;
      }
    }
  });
  auto stopFn = [w] {
    std::lock_guard<std::mutex> l(w->mu);
    if (!w->th.joinable()) return;
    (void)!write(w->wr, "x", 1);
    w->th.join();
    close(w->sfd);
    close(w->rd);
    close(w->wr);
    pthread_sigmask(SIG_SETMASK, &w->old, nullptr);
  };
  return {ctx, stopFn};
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
