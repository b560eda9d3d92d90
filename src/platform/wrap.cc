// What the host offers and how a Spec becomes the command line executed.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <sstream>

#include "base/format.h"
#include "base/fs.h"
#include "platform/proc_launcher.h"

namespace truvel::platform {

scopeProbe hostProbe() {
  scopeProbe p;
  p.xdgRuntimeDir = Getenv("XDG_RUNTIME_DIR");
  p.uid = ::getuid();
  return p;
}

// Returns filled caps only when all four checks pass. On an early return caps.run is empty, which
// linuxWrap takes as no systemd, and reason tells which check failed.
scopeCaps detectScope(const scopeProbe& probe, std::string* reason) {
  scopeCaps caps;
  std::string run;
  for (const auto& p : probe.runPaths) {
    auto st = Stat(p);
    if (st && st->IsRegular()) {
      run = p;
      break;
    }
  }
  if (run.empty()) {
    *reason = "no systemd-run";
    return caps;
  }
  if (probe.xdgRuntimeDir.empty()) {
    *reason = "no XDG_RUNTIME_DIR: no user manager to ask";
    return caps;
  }
  if (!Stat(Join({probe.xdgRuntimeDir, "systemd/private"}))) {
    *reason = "no systemd --user manager running";
    return caps;
  }
  std::string uid = std::to_string(probe.uid);
  std::string path = probe.cgroupRoot + "/user.slice/user-" + uid +
                     ".slice/user@" + uid + ".service/cgroup.controllers";
  auto text = ReadFile(path);
  if (!text) {
    *reason = "no cgroups v2 delegation to the user manager";
    return caps;
  }
  caps.run = run;
  std::istringstream words(*text);
  std::string w;
  while (words >> w) {
    if (w == "cpu") caps.cpu = true;
    if (w == "memory") caps.memory = true;
  }
  reason->clear();
  return caps;
}

// Rounds up to whole seconds, with at least 1. For 10 s at 25 percent, 2.5 + 0.999 = 3.499 gives
// 3; at 50 percent, 5.999 gives 5.
int64_t ceilCPUSeconds(Duration timeout, int64_t percent) {
  double secs = std::chrono::duration<double>(timeout).count();
  double v = secs * double(percent) / 100 + 0.999;
  int64_t n = int64_t(std::trunc(v));
  return n <= 0 ? 1 : n;
}

// Sets the CPU-time limit to its first argument and becomes the worker;
// 126 when the shell refuses the limit.
static constexpr char kCPUScript[] =
    "ulimit -t \"$1\" || exit 126; shift; exec \"$@\"";

// Builds from the inside out. A CPU limit the kernel group cannot take goes to a shell's ulimit,
// and the scope then wraps whichever command results. A memory limit is applied only through the
// scope.
Command linuxWrap(const scopeCaps& caps, const Spec& spec) {
  bool systemd = !caps.run.empty();
  bool kernelCPU = systemd && caps.cpu && spec.CPUPercent > 0;
  bool kernelMem = systemd && caps.memory && spec.MemoryBytes > 0;

  Command cmd{spec.Path, spec.Args};
  if (spec.CPUPercent > 0 && !kernelCPU) {
    // The word "sh" fills $0, so the seconds land in $1, and after the shift the program and its
    // arguments remain.
    Command sh{"/bin/sh",
               {"-c", kCPUScript, "sh",
                std::to_string(ceilCPUSeconds(spec.Timeout, spec.CPUPercent)),
                spec.Path}};
    sh.args.insert(sh.args.end(), spec.Args.begin(), spec.Args.end());
    cmd = std::move(sh);
  }
  if (!kernelCPU && !kernelMem) return cmd;

  Command scope{
      caps.run,
      {"--user", "--scope", "--quiet", "--collect", "--unit=" + spec.Name}};
  if (kernelCPU) {
    scope.args.push_back("-p");
    scope.args.push_back("CPUQuota=" + std::to_string(spec.CPUPercent) + "%");
  }
  if (kernelMem) {
    scope.args.push_back("-p");
    scope.args.push_back("MemoryMax=" + std::to_string(spec.MemoryBytes));
    scope.args.push_back("-p");
    // Without this, memory over the limit could move to swap.
    scope.args.push_back("MemorySwapMax=0");
  }
  // Ends systemd-run's own options.
  scope.args.push_back("--");
  scope.args.push_back(cmd.program);
  scope.args.insert(scope.args.end(), cmd.args.begin(), cmd.args.end());
  return scope;
}

}  // namespace truvel::platform
