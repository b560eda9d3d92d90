/*
 * Turns the daemon's refusals into typed errors and sorts failures into broken links and the rest.
 * Lost and Code look for the typed value through any wrapping, so callers may add context first.
 */
#include "daemonclient/errors.h"

#include <errno.h>

#include "base/context.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/io.h"

namespace truvel::daemonclient {

const truvel::Error ErrDaemonNotRunning = truvel::Error::New(
    "truvel daemon is not running (start it with `truvel daemon` or "
    "`systemctl --user start truvel`)");

const truvel::Error ErrUnexpectedEOF = truvel::Error::New("unexpected EOF");

std::string Error::Text() const {
  if (Code.empty()) return Sprintf("daemon %s: %s", Op, Msg);
  return Sprintf("daemon %s: %s (%s)", Op, Msg, Code);
}

truvel::Error Refusal(Error e) {
  // The text is built before e is moved from; inside the call the order of the arguments would not
  // be certain.
  std::string text = e.Text();
  return truvel::Error::Typed(std::move(e), std::move(text));
}

bool Lost(const truvel::Error& err) {
  if (!err) return false;
  if (As<Error>(err)) return false;
  if (Is(err, ErrDaemonNotRunning) || Is(err, ErrEOF) ||
      Is(err, ErrUnexpectedEOF) || Is(err, ErrClosed) || Is(err, ErrTimeout) ||
      Is(err, ErrDeadlineExceeded)) {
    return true;
  }
  // A refused connect is not listed, since failures to dial wrap ErrDaemonNotRunning.
  int code = ErrnoOf(err);
  return code == ECONNRESET || code == EPIPE || code == ETIMEDOUT;
}

std::string Code(const truvel::Error& err) {
  const Error* e = As<Error>(err);
  return e ? e->Code : "";
}

}  // namespace truvel::daemonclient
