// How a worker's non-zero exit reaches the seat.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace truvel::drivers {

// A worker process that ended with a non-zero status. Find it with
// As<ExitError>(err).
struct ExitError {
  int Code = -1;       // exit status 0-255; -1 for a signal or no status
  std::string Stderr;  // the tail of its standard error

  // "worker exited %d: %s" with the trimmed stderr made a tail of 500
  // bytes with an ellipsis, or "worker exited %d" when that is empty.
  std::string message() const;
};

// The launcher's exit report as an ExitError carrying `stderrText`; every
// other error (and none) is returned unchanged.
Error exitError(const Error& err, std::string_view stderrText);

}  // namespace truvel::drivers
