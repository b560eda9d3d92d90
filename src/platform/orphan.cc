// Killing worker groups that a previous run of the runtime left behind.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/fs.h"
#include "platform/launcher.h"
#include "platform/proc.h"

namespace truvel::platform {

namespace {

// Whether the environment of process `pid` holds exactly
// TRUVEL_RUNTIME_TURN=<marker>. An unreadable environment does not.
bool carriesMarker(int pid, std::string_view marker) {
  auto env = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  if (!env) return false;
  std::string want = std::string(kMarkerVar) + "=" + std::string(marker);
  std::string_view rest(*env);
  while (!rest.empty()) {
    size_t z = rest.find('\0');
    std::string_view entry = rest.substr(0, z);
    if (entry == want) return true;
    if (z == std::string_view::npos) break;
    rest.remove_prefix(z + 1);
  }
  return false;
}

}  // namespace

bool KillOrphan(int pgid, std::string_view marker, const Logger& log) {
  if (pgid < 2 || marker.empty() || !groupAlive(pgid)) return false;
  // The id may have been reused by a stranger since the journal noted it.
  if (!carriesMarker(pgid, marker)) return false;
  log.Warn("killing an orphaned worker group",
           {{"pgid", int64_t(pgid)}, {"turn", std::string(marker)}});
  signalGroup(pgid, SIGTERM);
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!groupAlive(pgid)) return true;
  }
  signalGroup(pgid, SIGKILL);
  return true;
}

}  // namespace truvel::platform
