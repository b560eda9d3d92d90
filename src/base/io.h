// Reads and writes that a Context or a deadline can interrupt.
//
// Each call polls the descriptor together with the context's eventfd, so a
// blocked call returns promptly when the context fires. Outcomes:
//   - the context fired (checked first): ctx.Err() (ErrCanceled or
//     ErrDeadlineExceeded; ctx.Cause() holds any cause given);
//   - the deadline passed (also when it had passed before the call):
//     ErrTimeout;
//   - a system error: "read: <errno text>" / "write: <errno text>", fs.h's
//     errno errors (e.g. "read: connection reset by peer"; see ErrnoOf);
//   - the end of the input: ErrEOF.
// Descriptors should be O_NONBLOCK (our sockets are). A blocking one works
// for reads; a large write to a blocking one may block inside write().
// Writes to sockets use MSG_NOSIGNAL, so a closed peer gives EPIPE, not
// SIGPIPE.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"

namespace truvel {

// The end of the input: "EOF".
extern const Error ErrEOF;
// A deadline passed: "i/o timeout".
extern const Error ErrTimeout;
// A line longer than the LineReader's limit: "line too long".
extern const Error ErrLineTooLong;
// An operation on a descriptor that is not open (-1):
// "use of closed file descriptor".
extern const Error ErrClosed;

// No deadline when empty.
using Deadline = std::optional<SteadyTime>;

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT); also returns
// when poll reports an error or hang-up on it, leaving those to the read or
// write that follows.
Error WaitFd(const Context& ctx, int fd, short events, Deadline deadline = {});

// Reads at least one byte into `buf` (non-empty), waiting as needed.
Result<size_t> ReadSome(const Context& ctx, int fd, std::span<char> buf,
                        Deadline deadline = {});

// The one write-all loop, for every kind of descriptor (blocking or not,
// socket or not): writes all of `data`, waiting as needed and retrying
// short writes, EINTR and EAGAIN. On an error some prefix may have been
// written. Errors are "write <path>: <errno text>", or "write: <errno
// text>" without a path.
Error WriteAll(const Context& ctx, int fd, std::string_view data,
               Deadline deadline = {}, std::string_view path = {});

// Reads to the end of the input. More than `limit` bytes: "read: larger
// than <limit> bytes", wrapping fs.h's ErrTooLarge.
Result<std::string> ReadAll(const Context& ctx, int fd, size_t limit,
                            Deadline deadline = {});

// Splits what `fd` delivers into lines ending in '\n'. The line is returned
// without its '\n' (a '\r' before it is kept). A final line without '\n' is
// returned as a line at the end of the input, and the next call gives
// ErrEOF. A line whose content is longer than `max_line` bytes gives
// ErrLineTooLong as soon as that is known; the reader then stays at that
// error (as it stays at ErrEOF). Timeouts, cancellation and system errors
// keep what was buffered, so the call may be repeated.
//
// `fd` is not owned and must stay open while the reader is used. The reader
// reads ahead: bytes after the current line sit in its buffer.
class LineReader {
 public:
  LineReader(int fd, size_t max_line, size_t read_size = 4096);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  Result<std::string> ReadLine(const Context& ctx, Deadline deadline = {});

 private:
  int fd_;
  size_t max_line_;
  size_t read_size_;
  std::string buf_;
  size_t start_ = 0;    // the unread part begins here
  size_t scanned_ = 0;  // bytes from start_ known to hold no '\n'
  Error sticky_;
};

}  // namespace truvel
