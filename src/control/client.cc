/*
 * Each request goes out as one encoded line on a connected socket, and replies and events come
 * back through a single line reader. Dial checks the socket path, connects and hands the
 * descriptor to a Client. Attach and Bind send and then read the next line as their reply, while
 * Prompt and Permit only send and leave the answer to Next. Reads and writes run under separate
 * mutexes but share one cancellable context, which Close cancels first so that both locks come
 * free before the descriptor goes.
 */
#include "control/client.h"

#include <chrono>

#include "base/format.h"
#include "base/unix_socket.h"
#include "control/server.h"
#include "control/socket.h"

namespace truvel::control {

const Error ErrNotRunning = Error::New(
    "truvel-runtime is not running here (start it with `truvel-runtime run` "
    "or `truvel-runtime service install --now`)");

// `lines_` reads through the descriptor `fd_` owns, so `fd_` must stay declared before it: members
// are initialized in declaration order.
Client::Client(UniqueFd fd)
    : closing_(WithCancel(Context())),
      fd_(std::move(fd)),
      lines_(fd_.get(), kMaxLine, kReadBuffer) {}

Client::~Client() { (void)Close(); }

Error Client::send(const Request& r) {
  std::string line = EncodeLine(r);
  std::lock_guard l(write_mu_);
  // Tested under the lock because Close sets `closed_` while holding both mutexes.
  if (closed_ || closing_.first.Done()) return ErrClosed;
  // The deadline is taken after the lock, so time spent waiting for another sender does not count
  // against this write.
  return WriteAll(closing_.first, fd_.get(), line,
                  SteadyClock::now() + kWriteTimeout);
}

Result<Event> Client::Next() { return next({}); }

Result<Event> Client::next(Deadline deadline) {
  std::lock_guard l(read_mu_);
  if (closed_ || closing_.first.Done()) return Fail(ErrClosed);
  auto line = lines_.ReadLine(closing_.first, deadline);
  if (!line) {
    // A read cut short by Close or Abort is reported as ErrClosed, whatever error the reader gave.
    if (closing_.first.Done()) return Fail(ErrClosed);
    return Fail(line.error());
  }
  auto ev = DecodeEvent(*line);
  if (!ev) {
    return Fail(
        Errorf("the runtime sent a line that is not an event: %w", ev.error()));
  }
  return ev;
}

// Takes the very next line as the answer and skips nothing, so an event of another type arriving
// first fails the call.
Result<Event> Client::reply(std::string_view op, std::string_view want) {
  auto ev = next(SteadyClock::now() + reply_timeout_);
  if (!ev && Is(ev.error(), ErrTimeout)) {
    // A runtime out of descriptors, say, leaves connections waiting
    // unaccepted in the socket's backlog.
    return Fail(
        Errorf("no answer to %s from the runtime within %s (its control socket "
               "took the connection but nothing served it)",
               op, reply_timeout_));
  }
  if (!ev) return ev;
  if (ev->Type == kError) return Fail(Error::New(ev->Error));
  if (ev->Type != want) {
    return Fail(Errorf("the runtime answered %s with %q", op, ev->Type));
  }
  return ev;
}

Result<Event> Client::Attach(const std::string& seat, const std::string& thread,
                             const std::string& resume) {
  if (Error e = send(Request{.Op = std::string(kOpAttach),
                             .Seat = seat,
                             .Thread = thread,
                             .Resume = resume})) {
    return Fail(e);
  }
  return reply(kOpAttach, kAttached);
}

Result<Event> Client::Bind(const std::string& seat, const Binding& b) {
  if (Error e = send(Request{.Op = std::string(kOpBind),
                             .Seat = seat,
                             .Thread = b.Thread,
                             .Resume = b.Resume,
                             .Archive = b.Archive,
                             .ArchiveSeq = b.ArchiveSeq})) {
    return Fail(e);
  }
  return reply(kOpBind, kBound);
}

Error Client::Prompt(const std::string& text) {
  return send(Request{.Op = std::string(kOpPrompt), .Text = text});
}

Error Client::Permit(const std::string& id, const std::string& option) {
  return send(
      Request{.Op = std::string(kOpPermit), .ID = id, .Option = option});
}

Error Client::Detach() {
  // The request must go before Close, which cancels the context that send writes under; Close runs
  // even when the send failed.
  Error sent = send(Request{.Op = std::string(kOpDetach)});
  Error closed = Close();
  return sent ? sent : closed;
}

Error Client::Close() {
  // Cancelling comes before locking: a waiting Next holds `read_mu_`, and Close would otherwise
  // block until a line arrived.
  closing_.second();
  std::scoped_lock l(read_mu_, write_mu_);
  if (closed_) return ErrClosed;
  closed_ = true;
  return fd_.Close();
}

Result<std::unique_ptr<Client>> Dial(const Context& ctx,
                                     std::string_view path) {
  if (Error e = CheckSocket(path)) {
    if (IsNotExist(e)) {
      return Fail(Errorf("%w (%s: no socket)", ErrNotRunning, path));
    }
    return Fail(e);
  }
  auto fd = DialUnix(ctx, path, std::chrono::seconds(2));
  if (!fd) return Fail(Errorf("%w (%v)", ErrNotRunning, fd.error()));
  return std::make_unique<Client>(std::move(*fd));
}

}  // namespace truvel::control
