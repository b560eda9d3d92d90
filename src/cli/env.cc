/*
 * Completes a partly filled Env, keeping whatever the caller set, so commands can use its streams
 * and hooks without null checks.
 */
#include "cli/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/signal_watch.h"

namespace truvel::cli {

bool stdinIsTerminal() {
  auto st = Fstat(0);
  return st.has_value() && st->type == FileType::kCharDevice;
}

Env FillEnv(Env env) {
  if (!env.Stdout) env.Stdout = std::make_shared<FdWriter>(1);
  if (!env.Stderr) env.Stderr = std::make_shared<FdWriter>(2);
  // Must run before Stdin gets its default below: a null Stdin here is what shows that the caller
  // supplied none.
  if (!env.Interactive) {
    if (!env.Stdin) {
      env.Interactive = stdinIsTerminal;
    } else {
      env.Interactive = [] { return false; };
    }
  }
  if (!env.Stdin) env.Stdin = std::make_shared<FdReader>(0);
  if (!env.Signals) env.Signals = WatchSignals;
  if (!env.Executable) {
    env.Executable = []() -> Result<std::string> {
      char buf[4096];
      // readlink writes no terminating zero, so the returned length bounds the string.
      ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
      if (n < 0) return Fail(SyscallError("readlink /proc/self/exe", errno));
      return std::string(buf, size_t(n));
    };
  }
  return env;
}

}  // namespace truvel::cli
