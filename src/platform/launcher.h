// The worker launcher: every agent process runs through a Launcher, which
// starts it as the leader of a process group of its own, applies the seat's
// CPU quota and memory ceiling by the best means the host offers, and stops
// the whole group when the caller cancels or the run ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/writer.h"

namespace truvel::platform {

// Returned by Run when the memory sampler killed the worker's group:
// "memory_max exceeded".
extern const Error ErrMemoryMax;

// The environment variable that carries a worker group's marker, so that a
// later run can tell its own orphans from strangers that reused the id.
inline constexpr std::string_view kMarkerVar = "TRUVEL_RUNTIME_TURN";

// What to launch. Pointers are not owned and must stay valid until Run
// returns.
struct Spec {
  std::string Name;    // systemd unit name of the worker's scope
  std::string Marker;  // put into the environment as kMarkerVar; "" for none
  std::string Path;    // absolute path of the executable
  std::vector<std::string> Args;  // without the program name
  std::string Dir;                // working folder ("" keeps ours)
  std::vector<std::string> Env;   // the whole environment, NAME=value
  // Standard input; nullptr reads as empty. An FdReader's descriptor is
  // handed to the worker as it is; any other Reader is pumped through a
  // pipe from Run's own loop, so its Read must not block for long.
  Reader* Stdin = nullptr;
  // Standard output and error; nullptr discards. An FdWriter's descriptor
  // is handed to the worker as it is; any other Writer is fed from Run's
  // loop (it should not block: the loop also watches for cancellation).
  Writer* Stdout = nullptr;
  Writer* Stderr = nullptr;
  int64_t CPUPercent = 0;   // percent of one CPU; 0 for none
  int64_t MemoryBytes = 0;  // 0 for none
  Duration Timeout{};       // sizes the CPU-seconds limit only
};

// How a worker ended when it did not exit cleanly, as the error payload of
// Run (find it with As<ExitReport>). Its text is a Go program's:
// "exit status 3", "signal: killed".
struct ExitReport {
  int Code = -1;   // exit status 0-255; -1 when a signal ended it
  int Signal = 0;  // the signal that ended it; 0 when it exited
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // How workers are run, for the start-up log.
  virtual std::string Describe() const = 0;
  // Runs one worker to its end. `started`, if given, receives the worker's
  // process id (also its process group id) before anything else happens.
  // Returns empty for a clean exit, an error carrying ExitReport for a
  // non-zero exit or a death by signal, ErrMemoryMax, "worker stopped: %w"
  // (the cancellation's cause) after a cancellation, or a start failure.
  // Every process left in the worker's group is killed before it returns.
  virtual Error Run(const Context& ctx, const Spec& spec,
                    const std::function<void(int pid)>& started = {}) = 0;
};

// The one launcher of the program, with the host's means detected once.
std::shared_ptr<Launcher> NewLauncher(Logger log);

// Kills the process group `pgid` left behind by a previous run, when its
// leader's environment still carries `marker` (so the id was not reused).
// SIGTERM, up to 2 s for it to go, then SIGKILL. Whether it killed.
bool KillOrphan(int pgid, std::string_view marker, const Logger& log);
// Kills, as KillOrphan does, the group of every process whose environment
// carries one of `markers`: the workers of turns whose group no journal
// record names (the runtime ended between their start and the record).
// Our own group is never signalled. How many groups it killed.
int KillMarked(const std::vector<std::string>& markers, const Logger& log);

}  // namespace truvel::platform
