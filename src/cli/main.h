// The program's entry: picks the command, runs it, prints its error and
// chooses the exit status (0 success or help, 1 failure, 2 usage, or the
// status a command chose with exitStatus).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "cli/env.h"

namespace truvel::cli {

// An outcome that chooses its own exit status (`service status` of a unit
// that is not active); Main prints its text, when it has one, as an error.
struct exitStatusPayload {
  int code;
};
Error exitStatus(int code, std::string msg);

int Main(const Context& ctx, const std::vector<std::string>& args, Env env);
// The process entry: Main with the process arguments and its own streams.
int Main(int argc, char** argv);

Error dispatch(const Context& ctx, const std::vector<std::string>& args,
               Env& env);

}  // namespace truvel::cli
