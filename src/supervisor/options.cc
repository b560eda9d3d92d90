/*
 * Fills unset options in place, keeping values already set, and supplies the shared logger, built
 * on first use, for a process that gave none.
 */
#include "supervisor/options.h"

#include <chrono>

namespace truvel::supervisor {

using std::chrono::seconds;

const Logger& DefaultLogger() {
  // Allocated and never freed, so that code running during static destruction can still log.
  static FdWriter* out = new FdWriter(2);
  static const Logger* log = new Logger(out, Level::kInfo);
  return *log;
}

void Options::defaults() {
  auto orDefault = [](Duration& d, Duration def) {
    if (d <= Duration::zero()) d = def;
  };
  if (!Log) Log = DefaultLogger();
  orDefault(PullWait, seconds(30));
  orDefault(DrainTimeout, seconds(30));
  if (MaxDeliver == 0) MaxDeliver = 5;
  orDefault(BackoffMin, seconds(1));
  orDefault(BackoffMax, seconds(30));
  orDefault(RetryDelay, seconds(10));
  orDefault(RateCheck, seconds(30));
  if (Now == nullptr) Now = &SystemClock();
  if (!NewDriver) NewDriver = drivers::New;
}

}  // namespace truvel::supervisor
