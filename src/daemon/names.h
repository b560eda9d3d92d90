// Small facts the daemon needs about names and the machine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace truvel::daemon {

// `bytes` random bytes from the system's generator, as lower-case hex.
std::string RandomHex(size_t bytes);

// The login name of the effective user (the passwd entry, else $USER, else
// the uid in decimal).
std::string LoginName();

// The host name ("localhost" if it cannot be read).
std::string HostName();

}  // namespace truvel::daemon
