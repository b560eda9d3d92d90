// The launcher's pieces: what the host offers (detectScope), how a Spec
// becomes a command line (linuxWrap, ceilCPUSeconds), the attributes a
// worker is spawned with (workerSpawnAttrs), and procLauncher, the one
// Launcher. Exposed for tests and for callers that need a shorter
// grace or sampling interval than the defaults.
#pragma once

#include <spawn.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/log.h"
#include "platform/launcher.h"

namespace truvel::platform {

// What the host offers for enforcing limits.
struct scopeCaps {
  std::string run;      // path of systemd-run; "" when systemd is not usable
  bool cpu = false;     // the user manager has the cpu controller
  bool memory = false;  // the user manager has the memory controller
};

// Where detectScope looks; the defaults are the real host's.
struct scopeProbe {
  std::vector<std::string> runPaths = {"/usr/bin/systemd-run",
                                       "/bin/systemd-run"};
  std::string xdgRuntimeDir;  // the value of XDG_RUNTIME_DIR
  std::string cgroupRoot = "/sys/fs/cgroup";
  unsigned uid = 0;  // the real user id
};

// The probe of this process: real paths, its XDG_RUNTIME_DIR and uid.
scopeProbe hostProbe();

// Finds systemd-run and the user manager's delegated controllers. When
// systemd is not usable, `run` is empty and `*reason` says why.
scopeCaps detectScope(const scopeProbe& probe, std::string* reason);

// A program and its arguments (argv without argv[0]).
struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

// The CPU-seconds limit for a timeout at a quota: timeout x percent / 100,
// rounded up; at least 1.
int64_t ceilCPUSeconds(Duration timeout, int64_t percent);

// The command actually executed for `spec` on a host with `caps`: directly,
// under the /bin/sh CPU-seconds wrapper, inside a systemd scope, or both.
Command linuxWrap(const scopeCaps& caps, const Spec& spec);

// Initialises `attr` (the caller destroys it) as every worker is spawned:
// the leader of a group of its own, which is what gets signalled and
// killed, with no signal blocked and every one at its default.
void workerSpawnAttrs(posix_spawnattr_t* attr);

// The launcher. Read-only after construction, so Run may be called from
// many threads at once.
class procLauncher : public Launcher {
 public:
  struct Options {
    Duration grace{};  // SIGTERM to SIGKILL; 10 s when zero
    Duration every{};  // memory sampling interval; 2 s when zero
    Duration drain{};  // output wait after the worker's exit; 5 s when zero
    // Watch the exit with a waiting thread instead of a pidfd, as on
    // kernels without pidfds (for tests of that path).
    bool noPidfd = false;
  };

  procLauncher(Logger log, std::string desc,
               std::function<Command(const Spec&)> wrap,
               std::function<bool(const Spec&)> sampleRSS, Options opts);

  std::string Describe() const override { return desc_; }
  Error Run(const Context& ctx, const Spec& spec,
            const std::function<void(int pid)>& started = {}) override;

 private:
  Logger log_;
  Duration grace_;
  std::string desc_;
  std::function<Command(const Spec&)> wrap_;
  std::function<bool(const Spec&)> sampleRSS_;
  Duration every_;
  Duration drain_;
  bool noPidfd_;
};

// NewLauncher's construction for a given host, with options (tests use
// short graces).
std::shared_ptr<procLauncher> newProcLauncher(Logger log, const scopeCaps& caps,
                                              const std::string& reason,
                                              procLauncher::Options opts = {});

}  // namespace truvel::platform
