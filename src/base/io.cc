/*
 * Waits, reads and writes on descriptors so that a context or a deadline can end the wait. WaitFd
 * does the waiting; ReadSome and WriteAll call it before each system call and return to it on
 * EINTR or EAGAIN. ReadAll and LineReader loop over ReadSome and treat its ErrEOF as a normal end
 * of input. LineReader keeps unread bytes between calls, so another reader of the same descriptor
 * would miss them.
 */
#include "base/io.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"

namespace truvel {

const Error ErrEOF = Error::New("EOF");
const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrLineTooLong = Error::New("line too long");
const Error ErrClosed = Error::New("use of closed file descriptor");

namespace {

// How often a poller looks at a context whose eventfd could not be made.
constexpr Duration kFallbackSlice = std::chrono::milliseconds(50);

// Splits off whole seconds: 1.5s gives {1, 500000000}. WaitFd passes only positive durations.
timespec toTimespec(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return timespec{static_cast<time_t>(s.count()),
                  static_cast<long>((d - s).count())};
}

}  // namespace

Error WaitFd(const Context& ctx, int fd, short events, Deadline deadline) {
  if (fd < 0) return ErrClosed;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    std::optional<Duration> wait;
    if (deadline) {
      // Recomputed on each pass, so interruptions do not stretch the deadline.
      Duration left = *deadline - SteadyClock::now();
      if (left <= Duration::zero()) return ErrTimeout;
      wait = left;
    }
    int cfd = ctx.Fd();
    if (cfd < 0 && ctx.CanFire()) {
      // With no eventfd, nothing wakes ppoll on cancellation, so it sleeps at most 50ms before the
      // context is checked again.
      wait = wait ? std::min(*wait, kFallbackSlice) : kFallbackSlice;
    }
    timespec ts{};
    if (wait) ts = toTimespec(*wait);
    pollfd p[2] = {{fd, events, 0}, {cfd, POLLIN, 0}};
    int n = ::ppoll(p, cfd >= 0 ? 2 : 1, wait ? &ts : nullptr, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SyscallError("poll", errno);
    }
    if (cfd >= 0 && p[1].revents != 0) continue;  // reported at the top
    // POLLHUP and POLLERR count too: the caller's read or write then meets the condition and
    // reports it. With no events the wait ran out, and the loop decides why.
    if (p[0].revents != 0) return {};
  }
}

Result<size_t> ReadSome(const Context& ctx, int fd, std::span<char> buf,
                        Deadline deadline) {
  // A zero-length read would return 0 and pass for end of file.
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (Error e = WaitFd(ctx, fd, POLLIN, deadline)) return Fail(e);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) return size_t(n);
    if (n == 0) return Fail(ErrEOF);
    if (errno == EINTR || errno == EAGAIN) continue;
    return Fail(SyscallError("read", errno));
  }
}

Error WriteAll(const Context& ctx, int fd, std::string_view data,
               Deadline deadline, std::string_view path) {
  bool socket = true;  // until send says otherwise
  while (!data.empty()) {
    if (Error e = WaitFd(ctx, fd, POLLOUT, deadline)) return e;
    ssize_t n;
    if (socket) {
      // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE, and MSG_DONTWAIT
      // keeps a blocking socket from outlasting the deadline.
      n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = ::write(fd, data.data(), data.size());
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return path.empty() ? SyscallError("write", errno)
                          : PathError("write", path, errno);
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

Result<std::string> ReadAll(const Context& ctx, int fd, size_t limit,
                            Deadline deadline) {
  constexpr size_t kChunk = 64 * 1024;
  std::string out;
  for (;;) {
    size_t old = out.size();
    // One byte past the limit is enough to know it was passed.
    size_t room = limit - old;
    // With limit 10 this asks for 11 bytes; once 10 are held it asks for 1 more, which must meet
    // end of file. Adding 1 only below kChunk cannot overflow, even for the largest limit.
    size_t want = room >= kChunk ? kChunk : room + 1;
    out.resize(old + want);
    auto n =
        ReadSome(ctx, fd, std::span<char>(out.data() + old, want), deadline);
    if (!n) {
      out.resize(old);
      if (Is(n.error(), ErrEOF)) return out;
      return Fail(n.error());
    }
    out.resize(old + *n);
    if (out.size() > limit) {
      return Fail(Error::Wrap(Sprintf("read: larger than %d bytes", limit),
                              ErrTooLarge));
    }
  }
}

LineReader::LineReader(int fd, size_t max_line, size_t read_size)
    : fd_(fd),
      max_line_(max_line),
      read_size_(std::max<size_t>(read_size, 1)) {}

Result<std::string> LineReader::ReadLine(const Context& ctx,
                                         Deadline deadline) {
  if (sticky_) return Fail(sticky_);
  for (;;) {
    // scanned_ counts bytes after start_ known to hold no newline, so a line arriving in pieces is
    // not searched again.
    size_t pos = buf_.find('\n', start_ + scanned_);
    if (pos != std::string::npos) {
      size_t len = pos - start_;
      if (len > max_line_) {
        sticky_ = ErrLineTooLong;
        return Fail(sticky_);
      }
      std::string line = buf_.substr(start_, len);
      start_ = pos + 1;
      scanned_ = 0;
      if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
      }
      return line;
    }
    scanned_ = buf_.size() - start_;
    // An unfinished line is held to the limit as well, so input without newlines cannot grow the
    // buffer endlessly.
    if (scanned_ > max_line_) {
      sticky_ = ErrLineTooLong;
      return Fail(sticky_);
    }
    if (start_ > 0) {
      // Returned lines are dropped only when more input is needed, which spares a shift per line.
      buf_.erase(0, start_);
      start_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + read_size_);
    auto n = ReadSome(ctx, fd_, std::span<char>(buf_.data() + old, read_size_),
                      deadline);
    if (!n) {
      buf_.resize(old);
      // Other errors, such as a timeout, are not sticky: the partial line stays in buf_ and a
      // later call continues it.
      if (!Is(n.error(), ErrEOF)) return Fail(n.error());
      sticky_ = ErrEOF;
      // An unterminated last line is still returned; the next call reports ErrEOF.
      if (old == 0) return Fail(sticky_);
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      return line;
    }
    buf_.resize(old + *n);
  }
}

}  // namespace truvel
