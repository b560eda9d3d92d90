// `truvel-runtime seats`: every seat manifest of the folder, valid or not,
// with the facts an operator checks first and whether the daemon holds an
// open seat session for it.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/env.h"

namespace truvel::cli {

// seats [--config-dir DIR] [--json] [--socket PATH]. Positional arguments
// are ignored. Asks the daemon once for its status, for at most 3 seconds;
// a daemon that is down, slow or refusing leaves the session column empty
// and is not an error.
Error seatsCmd(const Context& ctx, const std::vector<std::string>& args,
               Env& env);

}  // namespace truvel::cli
