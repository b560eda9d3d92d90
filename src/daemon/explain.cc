/*
 * Turns the error of a failed daemon call into a sentence with the socket and a next step, the
 * first match winning. The new errors don't wrap the old one, so callers test its type before
 * calling.
 */
#include "daemon/explain.h"

#include <cerrno>

#include "base/format.h"
#include "base/fs.h"
#include "base/io.h"
#include "daemonclient/errors.h"

namespace truvel::daemon {

namespace dc = daemonclient;

Error Explain(const Error& err, std::string_view socket) {
  if (!err || As<dc::Error>(err)) return err;
  if (Is(err, dc::ErrDaemonNotRunning)) {
    return Errorf(
        "no daemon answers at %s (start it with `truvel daemon` or "
        "`systemctl --user start truvel`)",
        socket);
  }
  if (Is(err, ErrTimeout)) {
    return Errorf(
        "the daemon at %s did not answer in time; it may be overloaded or "
        "stuck: try again, or restart it",
        socket);
  }
  // One closed connection can show as any of these four, depending on when it broke.
  int en = ErrnoOf(err);
  if (Is(err, ErrEOF) || Is(err, dc::ErrUnexpectedEOF) || en == ECONNRESET ||
      en == EPIPE) {
    return Errorf(
        "the daemon at %s closed the connection before answering; it may "
        "have stopped or restarted: try again",
        socket);
  }
  return err;
}

}  // namespace truvel::daemon
