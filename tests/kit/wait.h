// Small helpers every test folder wants: waiting for a condition with a
// generous limit (never a fixed sleep standing in for an event), and the
// path of a scripted worker.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/duration.h"

namespace truvel::testkit {

// Checks `pred` every few milliseconds until it holds (true) or `limit`
// passes (false).
template <class F>
bool Eventually(F pred, Duration limit = std::chrono::seconds(20)) {
  SteadyTime until = SteadyAfter(limit);
  while (!pred()) {
    if (SteadyClock::now() > until) return false;
    (void)Sleep(Context(), std::chrono::milliseconds(5));  // never cancelled
  }
  return true;
}

#ifdef TRUVEL_SOURCE_DIR
// A worker script of tests/kit/agents.
inline std::string Agent(const std::string& name) {
  return std::string(TRUVEL_SOURCE_DIR) + "/tests/kit/agents/" + name;
}
#endif

}  // namespace truvel::testkit
