// What a Supervisor is built from: the daemon, the launcher, the state
// folder and the timings of its loops. New fills in what was left unset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "config/manifest.h"
#include "drivers/driver.h"
#include "platform/launcher.h"
#include "supervisor/daemon.h"

namespace truvel::supervisor {

// Makes a seat's driver from its manifest.
using DriverFactory = std::function<Result<std::shared_ptr<drivers::Driver>>(
    const config::Manifest&, std::shared_ptr<platform::Launcher>, Logger)>;

struct Options {
  std::shared_ptr<supervisor::Daemon> Daemon;    // required
  std::string DaemonSocket;                      // handed to workers
  std::shared_ptr<platform::Launcher> Launcher;  // required
  std::string StateDir;  // required: the journals' folder
  // Unset: the process's default logger (standard error, info level).
  std::optional<Logger> Log;
  Duration PullWait{0};      // 30s when not positive
  Duration DrainTimeout{0};  // 30s when not positive
  uint64_t MaxDeliver = 0;   // 5 when 0
  Duration BackoffMin{0};    // 1s when not positive
  Duration BackoffMax{0};    // 30s when not positive
  Duration RetryDelay{0};    // 10s when not positive
  // Not positive: each message beats every third of its seat's ack_wait.
  Duration Heartbeat{0};
  Duration RateCheck{0};  // 30s when not positive
  // Unset: the system clock. Must outlive the supervisor.
  const Clock* Now = nullptr;
  std::string ControlSocket;  // empty: no control socket
  DriverFactory NewDriver;    // unset: drivers::New

  // Fills every unset field but the required ones with its default.
  void defaults();
};

// The logger of a process that was given none: info and above to standard
// error. Lives forever.
const Logger& DefaultLogger();

}  // namespace truvel::supervisor
