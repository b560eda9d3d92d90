// What a command may touch of the process, so that commands can be driven
// from tests with their own streams, signals and executable lookup.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/writer.h"

namespace truvel::cli {

// Derives a context cancelled when the process gets SIGINT or SIGTERM; the
// returned function stops listening for them. The default derives from the
// process's one SignalWatch (base/signal_watch.h), which main owns.
using SignalsFunc =
    std::function<std::pair<Context, std::function<void()>>(const Context&)>;

struct Env {
  std::shared_ptr<Writer> Stdout;
  std::shared_ptr<Writer> Stderr;
  std::shared_ptr<Reader> Stdin;
  std::function<bool()> Interactive;
  SignalsFunc Signals;
  std::function<Result<std::string>()> Executable;
  // The systemctl program `service` runs; empty finds the host's.
  std::string Systemctl;
};

// Fills the absent parts of `env` with the process's own: its streams, the
// terminal test of standard input (false when the caller gave Stdin),
// WatchSignals and /proc/self/exe.
Env FillEnv(Env env);

// Whether standard input is a character device.
bool stdinIsTerminal();

}  // namespace truvel::cli
