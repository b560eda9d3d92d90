/*
 * Turns the launcher's exit report into an error with the worker's status and standard error, and
 * passes other errors through.
 */
#include "drivers/exit_error.h"

#include "base/format.h"
#include "drivers/shorten.h"
#include "platform/launcher.h"

namespace truvel::drivers {

std::string ExitError::message() const {
  std::string text = TailEllipsis(TrimSpace(Stderr), 500);
  if (text.empty()) return Sprintf("worker exited %d", Code);
  return Sprintf("worker exited %d: %s", Code, text);
}

Error exitError(const Error& err, std::string_view stderrText) {
  const platform::ExitReport* r = As<platform::ExitReport>(err);
  if (!r) return err;
  ExitError e{r->Signal != 0 ? -1 : r->Code, std::string(stderrText)};
  // Built before e is moved from, since the move may empty Stderr.
  std::string msg = e.message();
  return Error::Typed(std::move(e), std::move(msg), err);
}

}  // namespace truvel::drivers
