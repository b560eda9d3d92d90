/*
 * Makes non-blocking, close-on-exec Unix stream sockets for both ends of a connection and turns
 * failed system calls into Errors. Dialing and listening share one step that builds the address
 * and one that makes the socket. The dial loop then connects, and waits when the kernel reports
 * the connect as unfinished or the backlog as full. The public functions for dialing and listening
 * add the path to whatever error comes up from below.
 */
#include "base/unix_socket.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <string>

#include "base/format.h"
#include "base/io.h"

namespace truvel {

namespace {

// A connect that finds the listener's backlog full fails with EAGAIN and
// gives nothing to wait on, so it is retried after a pause that grows to
// this.
constexpr Duration kMaxRetryPause = std::chrono::milliseconds(100);

Error sockaddrFor(std::string_view path, sockaddr_un* sa, socklen_t* len) {
  *sa = sockaddr_un{};
  sa->sun_family = AF_UNIX;
  // A path with no room for its terminator is refused before any system
  // call, with the errno Go's sockaddr conversion gives.
  if (path.empty() || path.size() >= sizeof(sa->sun_path)) {
    return ErrnoError(path.empty() ? ENOENT : EINVAL);
  }
  // The zeroed struct supplies the terminator, which the length counts too: on Linux a path of 6
  // bytes gives 2 + 6 + 1 = 9.
  memcpy(sa->sun_path, path.data(), path.size());
  *len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return {};
}

Result<UniqueFd> newSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SyscallError("socket", errno));
  return UniqueFd(fd);
}

// Finishes a connect in progress: waits for writability, then reads its
// outcome.
Error awaitConnect(const Context& ctx, int fd, Deadline deadline) {
  if (Error e = WaitFd(ctx, fd, POLLOUT, deadline)) return e;
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // A failed connect makes the socket writable as well, so the wait alone does not tell success
  // from failure; SO_ERROR does.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
    return SyscallError("getsockopt", errno);
  }
  return soerr == 0 ? Error() : SyscallError("connect", soerr);
}

// Sets `out` only on success. An unset `deadline` means no time limit, which leaves ctx as the way
// to stop the retries on a full backlog.
Error dial(const Context& ctx, std::string_view path, Deadline deadline,
           UniqueFd* out) {
  sockaddr_un sa;
  socklen_t len = 0;
  if (Error e = sockaddrFor(path, &sa, &len)) return e;
  Duration pause = std::chrono::milliseconds(1);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    if (deadline && SteadyClock::now() >= *deadline) return ErrTimeout;
    auto s = newSocket();
    if (!s) return s.error();
    int rc = ::connect(s->get(), reinterpret_cast<sockaddr*>(&sa), len);
    if (rc == 0) {
      *out = std::move(*s);
      return {};
    }
    int err = errno;
    // Under POSIX an interrupted connect goes on in the background just like one in progress, so
    // both are waited for instead of being started again.
    if (err == EINPROGRESS || err == EINTR) {
      if (Error e = awaitConnect(ctx, s->get(), deadline)) return e;
      *out = std::move(*s);
      return {};
    }
    if (err != EAGAIN) return SyscallError("connect", err);
    // The pauses run 1, 2, 4 and so on to 64 ms, then stay at 100. Cutting the last one at the
    // deadline keeps a long pause from overrunning the timeout. What ended the wait is not looked
    // at here, since the top of the loop checks ctx and the deadline again.
    SteadyTime wake = SteadyAfter(pause);
    if (deadline) wake = std::min(wake, *deadline);
    ctx.WaitUntil(wake);
    pause = std::min(pause * 2, kMaxRetryPause);
  }
}

}  // namespace

Result<UniqueFd> DialUnix(const Context& ctx, std::string_view path,
                          Duration timeout) {
  Deadline deadline;
  if (timeout > Duration::zero()) deadline = SteadyAfter(timeout);
  UniqueFd fd;
  if (Error e = dial(ctx, path, deadline, &fd)) {
    return Fail(Errorf("dial unix %s: %w", path, e));
  }
  return fd;
}

Result<UniqueFd> ListenUnix(std::string_view path, int backlog) {
  auto fail = [&](Error e) {
    return Fail(Errorf("listen unix %s: %w", path, e));
  };
  sockaddr_un sa;
  socklen_t len = 0;
  if (Error e = sockaddrFor(path, &sa, &len)) return fail(e);
  auto s = newSocket();
  if (!s) return fail(s.error());
  if (::bind(s->get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    return fail(SyscallError("bind", errno));
  }
  if (::listen(s->get(), backlog) != 0) {
    return fail(SyscallError("listen", errno));
  }
  // `*s` is an lvalue inside the Result, so it is not moved implicitly as a returned local would
  // be.
  return std::move(*s);
}

Result<UniqueFd> Accept(const Context& ctx, int listen_fd) {
  for (;;) {
    // Only a closed descriptor gets the "accept: " prefix. Other wait errors, ctx's among them, go
    // back unwrapped, so a caller can compare them directly.
    if (Error e = WaitFd(ctx, listen_fd, POLLIN)) {
      if (Is(e, ErrClosed)) return Fail(Errorf("accept: %w", e));
      return Fail(e);
    }
    // On Linux an accepted socket does not inherit these flags from the listener, so they are
    // asked for again.
    int fd =
        ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return UniqueFd(fd);
    int err = errno;
    // The connection went away before we took it, or another acceptor won
    // it: wait for the next.
    if (err == EAGAIN || err == EINTR || err == ECONNABORTED) continue;
    return Fail(SyscallError("accept", err));
  }
}

Result<PeerCredentials> PeerCred(int fd) {
  ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) {
    return Fail(SyscallError("peer credentials", errno));
  }
  return PeerCredentials{c.pid, c.uid, c.gid};
}

Result<std::pair<UniqueFd, UniqueFd>> UnixSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0,
                   fds) != 0) {
    return Fail(SyscallError("socketpair", errno));
  }
  return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

}  // namespace truvel
