// How daemon failures look to callers: a refusal (the daemon answered "ok"
// false) is a typed Error with the daemon's code; a failure to reach the
// daemon wraps ErrDaemonNotRunning; Lost tells a broken link from the rest.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace truvel::daemonclient {

// A refusal by the daemon. Reach it with As<daemonclient::Error>(err).
struct Error {
  std::string Op;    // the operation
  std::string Code;  // the daemon's code, may be empty
  std::string Msg;   // the daemon's text

  // "daemon <op>: <msg> (<code>)", or without the parenthesis when there is
  // no code.
  std::string Text() const;
};

// The error value of a refusal: its text is e.Text() and As finds `e`.
truvel::Error Refusal(Error e);

// Every failure to reach the socket wraps this.
extern const truvel::Error ErrDaemonNotRunning;

// An answer that ended before it was whole: "unexpected EOF".
extern const truvel::Error ErrUnexpectedEOF;

// Whether `err` says the link to the daemon itself broke: false for no error
// and for a refusal (the daemon answered); true for a failure to reach it,
// an end of input (also mid-answer), a reset connection, a broken pipe, a
// closed connection and a timeout; false for anything else, such as a socket
// that failed the safety checks.
bool Lost(const truvel::Error& err);

// The code of the refusal that `err` is or wraps, else empty.
std::string Code(const truvel::Error& err);

}  // namespace truvel::daemonclient
