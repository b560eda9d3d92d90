// Small facts the daemon needs about names and the machine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/duration.h"

namespace truvel::daemon {

// `bytes` random bytes from the system's generator, as lower-case hex.
std::string RandomHex(size_t bytes);

// The login name of the effective user (the passwd entry, else $USER, else
// the uid in decimal).
std::string LoginName();

// The host name ("localhost" if it cannot be read).
std::string HostName();

// A duration as people write it in flags: "10m", "1h30m", "90s", without
// the zero units the Go form keeps ("10m0s").
std::string ShortDuration(Duration d);

}  // namespace truvel::daemon
