#include "base/signal_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <tuple>

#include "base/format.h"
#include "base/fs.h"
#include "base/thread.h"

namespace truvel {
namespace {

// The pipe the handler reports on. Made once and never closed, so that a
// handler running on some thread while a watch ends never writes into a
// descriptor that was closed and reused.
std::atomic<int> reportFd{-1};
int readFd = -1;  // guarded by mu
std::mutex mu;    // guards the active watch and the pipe's creation
SignalWatch* active = nullptr;
std::unique_ptr<SignalWatch>* lasting = nullptr;  // started by WatchSignals

// The signals heard, and what they did before: the handlers are ours only
// while some context listens, so that once the last one stopped a signal
// has its original effect again. All guarded by mu.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction saved[std::size(kSignals)];
bool ours[std::size(kSignals)];  // whether install() took the signal
std::function<void()> onHangup;  // guarded by mu; see OnHangup
uint64_t hangupSetting = 0;      // guarded by mu: which call set it
bool installed = false;
int listeners = 0;

void onSignal(int sig);

void install() {
  if (installed) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); i++) {
    ::sigaction(kSignals[i], nullptr, &saved[i]);
    // A hangup ignored by whoever started us (nohup) stays ignored.
    ours[i] = !(kSignals[i] == SIGHUP && saved[i].sa_handler == SIG_IGN);
    if (ours[i]) ::sigaction(kSignals[i], &sa, nullptr);
  }
  installed = true;
}

void restore() {
  if (!installed) return;
  for (size_t i = 0; i < std::size(kSignals); i++) {
    if (ours[i]) ::sigaction(kSignals[i], &saved[i], nullptr);
  }
  installed = false;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}

void onSignal(int sig) {
  int fd = reportFd.load();
  if (fd < 0) return;
  int saved = errno;
  char b = char(sig);
  (void)!::write(fd, &b, 1);
  errno = saved;
}

Error makePipe() {
  if (readFd >= 0) return {};
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    return SyscallError("signal watch: pipe", errno);
  }
  readFd = p[0];
  reportFd.store(p[1]);
  return {};
}

// Empties the pipe of reports from an earlier watch.
void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

struct SignalWatch::Impl {
  std::mutex mu;
  Context cur;        // guarded by mu
  CancelFunc cancel;  // guarded by mu

  void Fire(Error cause) {
    CancelFunc old;
    {
      std::lock_guard<std::mutex> l(mu);
      old = cancel;
      std::tie(cur, cancel) = WithCancel({});
    }
    old(std::move(cause));
  }

  int stop[2] = {-1, -1};
  Thread thread;
};

SignalWatch::SignalWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Context SignalWatch::ctx() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->cur;
}

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start() {
  std::lock_guard<std::mutex> l(mu);
  if (active != nullptr)
    return Fail(Error::New("signal watch: already started"));
  if (Error e = makePipe()) return Fail(e);
  drain(readFd);
  auto impl = std::make_unique<Impl>();
  if (::pipe2(impl->stop, O_CLOEXEC) != 0) {
    return Fail(SyscallError("signal watch: pipe", errno));
  }
  std::tie(impl->cur, impl->cancel) = WithCancel({});
  auto t = StartThread([rd = readFd, quit = impl->stop[0], im = impl.get()] {
    pollfd fds[2] = {{rd, POLLIN, 0}, {quit, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      char b;
      if (fds[0].revents && ::read(rd, &b, 1) == 1) {
        std::function<void()> hup;
        if (b == SIGHUP) {
          std::lock_guard<std::mutex> l(mu);
          hup = onHangup;
        }
        if (hup) {
          hup();
          continue;
        }
        im->Fire(Errorf("received %s", signalName(b)));
      }
    }
  });
  if (!t) {
    ::close(impl->stop[0]);
    ::close(impl->stop[1]);
    return Fail(Errorf("signal watch: %w", t.error()));
  }
  impl->thread = std::move(*t);
  std::unique_ptr<SignalWatch> w(new SignalWatch(std::move(impl)));
  active = w.get();
  if (listeners > 0) install();
  return w;
}

SignalWatch::~SignalWatch() {
  {
    std::lock_guard<std::mutex> l(mu);
    if (active == this) {
      active = nullptr;
      restore();
    }
  }
  (void)!::write(impl_->stop[1], "x", 1);
  impl_->thread.Join();
  ::close(impl_->stop[0]);
  ::close(impl_->stop[1]);
}

std::pair<Context, std::function<void()>> CancelAlsoWith(const Context& parent,
                                                         const Context& other) {
  auto [ctx, cancel] = WithCancel(parent);
  if (!other.CanFire()) return {ctx, [] {}};
  // The registration on `other` goes when the stop function's last copy
  // does; it holds `other` only until then, so no cycle outlives it.
  struct Link {
    std::mutex mu;
    DoneHandle h;
    void Stop() {
      DoneHandle dropped;
      {
        std::lock_guard<std::mutex> l(mu);
        dropped = std::move(h);
      }
      // Reset outside the lock: it may wait for the callback to end.
    }
    ~Link() { Stop(); }
  };
  auto link = std::make_shared<Link>();
  DoneHandle h =
      other.OnDone([cancel = cancel, other] { cancel(other.Cause()); });
  {
    std::lock_guard<std::mutex> l(link->mu);
    link->h = std::move(h);
  }
  return {ctx, [link] { link->Stop(); }};
}

std::function<void()> OnHangup(std::function<void()> fn) {
  uint64_t mine;
  {
    std::lock_guard<std::mutex> l(mu);
    onHangup = std::move(fn);
    mine = ++hangupSetting;
  }
  return [mine] {
    std::lock_guard<std::mutex> l(mu);
    // Only this call's: a later OnHangup stays.
    if (hangupSetting == mine) onHangup = nullptr;
  };
}

std::pair<Context, std::function<void()>> WatchSignals(const Context& parent) {
  Context watch;
  {
    std::lock_guard<std::mutex> l(mu);
    if (active != nullptr) watch = active->ctx();
  }
  if (!watch.CanFire()) {
    // No watch of main's: one for the rest of the process (tests, or a
    // program that did not start one).
    auto w = SignalWatch::Start();
    std::lock_guard<std::mutex> l(mu);
    if (w) {
      lasting = new std::unique_ptr<SignalWatch>(std::move(*w));
    }
    if (active != nullptr) watch = active->ctx();
  }
  auto [ctx, stopLink] = CancelAlsoWith(parent, watch);
  // Listening holds the handlers in place; the last listener to stop puts
  // back what was there before.
  struct Listening {
    std::once_flag once;
    void Stop() {
      std::call_once(once, [] {
        std::lock_guard<std::mutex> l(mu);
        if (--listeners == 0) restore();
      });
    }
    ~Listening() { Stop(); }
  };
  auto listening = std::make_shared<Listening>();
  {
    std::lock_guard<std::mutex> l(mu);
    if (listeners++ == 0 && active != nullptr) install();
  }
  return {ctx, [stopLink, listening] {
            stopLink();
            listening->Stop();
          }};
}

}  // namespace truvel
