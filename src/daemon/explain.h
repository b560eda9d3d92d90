// How the client commands say a failed daemon call: what happened and what
// to do, rather than a bare "EOF" or "i/o timeout".
#pragma once

#include <string_view>

#include "base/error.h"

namespace truvel::daemon {

// `err` of a call to the daemon at `socket`, said for a user. A refusal by
// the daemon, and a socket refused by the safety checks, say enough as
// they are and come back unchanged.
Error Explain(const Error& err, std::string_view socket);

}  // namespace truvel::daemon
