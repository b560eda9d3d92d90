// The commands of the `truvel` program, each behind one function so that
// tests can run them in the process with their own output and signal.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/writer.h"

namespace truvel::daemon {

struct CommandEnv {
  Writer* out;  // standard output
  Writer* err;  // standard error (log lines, flag complaints)
  Context ctx;  // fires on SIGINT or SIGTERM
};

// A wrong invocation: Main prints "truvel: <msg>", a blank line and the
// usage text, and exits 2. A bad flag names its command instead (`command`,
// such as "truvel send"): Main then points to that command's -h rather
// than printing the whole usage.
struct UsageError {
  std::string msg;
  std::string command;
};
Error Usage(std::string msg);

// An outcome that chooses its own exit status; Main prints the error's text
// (when it has one) as "truvel: <text>".
struct ExitStatus {
  int code;
};

// The whole program on `args` (without the program name); the exit status.
int Run(const std::vector<std::string>& args, const CommandEnv& env);

// Each command gets the arguments after its name.
Error RunDaemon(const CommandEnv& env, const std::vector<std::string>& args);
Error RunSend(const CommandEnv& env, const std::vector<std::string>& args);
Error RunEvents(const CommandEnv& env, const std::vector<std::string>& args);
Error RunStatus(const CommandEnv& env, const std::vector<std::string>& args);
Error RunVersion(const CommandEnv& env, const std::vector<std::string>& args);

// Parses `args` with `fs`: the help request passes through, any other
// complaint becomes a usage error. With `out` (the command's standard
// error) the parser's own complaint and flag list are held back, so that
// the error is said once, with a hint where one helps; the flag list is
// written there only for a help request.
Error ParseFlags(FlagSet& fs, const std::vector<std::string>& args,
                 Writer* out = nullptr);

// The default socket and data folder of the daemon.
std::string DefaultSocketPath();
std::string DefaultDataDir();

}  // namespace truvel::daemon
