// Process groups as /proc and kill(2) show them.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace truvel::platform {

// Sends `sig` to every process of group `pgid`. Ids below 2 are never
// signalled (0 and 1 would reach our own group or everyone). Returns errno
// (0 on success or when skipped).
int signalGroup(int pgid, int sig);

// The resident memory of every process in group `pgid`, in bytes, from
// /proc/<n>/stat. Unreadable entries are skipped; only failing to list
// /proc is an error.
Result<int64_t> groupRSS(int pgid);

// Whether group `pgid` still has a process (signal 0 reaches it or is
// refused for permission).
bool groupAlive(int pgid);

}  // namespace truvel::platform
