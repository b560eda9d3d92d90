// Retry pacing for the loops that call the daemon.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/duration.h"

namespace truvel::daemonclient {

// Pauses that double from Min up to Max, each drawn at random between half
// the step and the step. A Backoff belongs to one loop; it is not shared.
struct Backoff {
  Duration Min{0};  // 1s when zero or negative
  Duration Max{0};  // 30s when below the base
  int attempt = 0;

  // The next pause; counts one more attempt.
  Duration Next();
  // Starts again from the first pause.
  void Reset() { attempt = 0; }
};

}  // namespace truvel::daemonclient
