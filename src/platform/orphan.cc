// Killing worker groups that a previous run of the runtime left behind.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "base/fs.h"
#include "platform/launcher.h"
#include "platform/proc.h"

namespace truvel::platform {

namespace {

// The value of TRUVEL_RUNTIME_TURN in the environment of process `pid`; ""
// when it has none or its environment cannot be read.
std::string markerOf(int pid) {
  auto env = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  if (!env) return "";
  const std::string key = std::string(kMarkerVar) + "=";
  std::string_view rest(*env);
  while (!rest.empty()) {
    size_t z = rest.find('\0');
    std::string_view entry = rest.substr(0, z);
    if (entry.starts_with(key)) return std::string(entry.substr(key.size()));
    if (z == std::string_view::npos) break;
    rest.remove_prefix(z + 1);
  }
  return "";
}

// SIGTERM, up to 2 s for the group to go, then SIGKILL.
void stopGroup(int pgid, std::string_view marker, const Logger& log) {
  log.Warn("killing an orphaned worker group",
           {{"pgid", int64_t(pgid)}, {"turn", std::string(marker)}});
  signalGroup(pgid, SIGTERM);
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!groupAlive(pgid)) return;
  }
  signalGroup(pgid, SIGKILL);
}

}  // namespace

bool KillOrphan(int pgid, std::string_view marker, const Logger& log) {
  if (pgid < 2 || marker.empty() || !groupAlive(pgid)) return false;
  // The id may have been reused by a stranger since the journal noted it.
  if (markerOf(pgid) != marker) return false;
  stopGroup(pgid, marker, log);
  return true;
}

int KillMarked(const std::vector<std::string>& markers, const Logger& log) {
  std::set<std::string, std::less<>> want;
  for (const std::string& m : markers) {
    if (!m.empty()) want.insert(m);
  }
  if (want.empty()) return 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  const int own = int(::getpgrp());
  std::set<std::pair<int, std::string>> groups;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != name.npos) {
      continue;
    }
    int pid = std::stoi(std::string(name));
    std::string m = markerOf(pid);
    if (m.empty() || !want.contains(m)) continue;
    int pgid = int(::getpgid(pid));
    if (pgid < 2 || pgid == own) continue;
    groups.insert({pgid, m});
  }
  ::closedir(d);
  for (const auto& [pgid, m] : groups) stopGroup(pgid, m, log);
  return int(groups.size());
}

}  // namespace truvel::platform
