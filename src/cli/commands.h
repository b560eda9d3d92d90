// The commands dispatch hands the arguments after the command word to.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/env.h"

namespace truvel::cli {

using Args = std::vector<std::string>;

// Gives the command functions one shared signature, so that a caller can choose one and call it
// like the others. The context carries cancellation, env supplies the process's streams, signals
// and executable lookup, and the returned Error tells whether the command failed.
Error validateCmd(const Context& ctx, const Args& args, Env& env);
Error versionCmd(const Context& ctx, const Args& args, Env& env);
Error seatsCmd(const Context& ctx, const Args& args, Env& env);
Error runCmd(const Context& ctx, const Args& args, Env& env);
Error attachCmd(const Context& ctx, const Args& args, Env& env);
Error importCmd(const Context& ctx, const Args& args, Env& env);
Error serviceCmd(const Context& ctx, const Args& args, Env& env);
Error psCmd(const Context& ctx, const Args& args, Env& env);
Error reloadCmd(const Context& ctx, const Args& args, Env& env);

}  // namespace truvel::cli
