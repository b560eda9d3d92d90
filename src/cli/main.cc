/*
 * Turns the process arguments into one command call and that command's Error into an exit status.
 * The process entry starts the signal watch and passes the arguments on, less the program name.
 * The other Main completes the environment, lets dispatch pick the handler by exact name, and
 * sorts the outcome into success, usage error, chosen status or plain failure.
 */
#include "cli/main.h"

#include "base/flags.h"
#include "base/format.h"
#include "base/signal_watch.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/usage.h"

namespace truvel::cli {

Error dispatch(const Context& ctx, const std::vector<std::string>& args,
               Env& env) {
  if (args.empty()) return usageError("a command is required");
  const std::string& cmd = args[0];
  Args rest(args.begin() + 1, args.end());
  if (cmd == "run") return runCmd(ctx, rest, env);
  if (cmd == "attach") return attachCmd(ctx, rest, env);
  if (cmd == "import") return importCmd(ctx, rest, env);
  if (cmd == "seats") return seatsCmd(ctx, rest, env);
  if (cmd == "validate" || cmd == "check") return validateCmd(ctx, rest, env);
  if (cmd == "service") return serviceCmd(ctx, rest, env);
  if (cmd == "ps") return psCmd(ctx, rest, env);
  if (cmd == "reload") return reloadCmd(ctx, rest, env);
  if (cmd == "version" || cmd == "--version") return versionCmd(ctx, rest, env);
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    return env.Stdout->Write(kUsage);
  }
  return usageError(Sprintf("unknown command %q", cmd));
}

Error exitStatus(int code, std::string msg) {
  return Error::Typed(exitStatusPayload{code}, std::move(msg));
}

int Main(const Context& ctx, const std::vector<std::string>& args, Env env) {
  env = FillEnv(std::move(env));
  Error err = dispatch(ctx, args, env);
  // Help a command printed comes back as ErrHelp, so it has to be told apart before the error
  // branches.
  if (!err || Is(err, ErrHelp)) return 0;
  if (isUsageError(err)) {
    const usageErrorPayload* u = As<usageErrorPayload>(err);
    (void)env.Stderr->Write(
        Sprintf("truvel-runtime: %s\n\n%s", u->msg, kUsage));
    return 2;
  }
  const auto* chosen = As<exitStatusPayload>(err);
  // A command that chose a status but gave no text exits silently.
  if (chosen && err.message().empty()) return chosen->code;
  // One line, whatever a lower layer quoted (systemctl's report, a loader's
  // list of problems).
  (void)env.Stderr->Write(
      Sprintf("truvel-runtime: %s\n", oneLine(err.message())));
  return chosen ? chosen->code : 1;
}

int Main(int argc, char** argv) {
  // The process's one signal watch; the commands derive from it through
  // Env::Signals. Should it fail to start, WatchSignals tries again.
  auto watch = SignalWatch::Start();
  // With argc 0 there is no program name to skip, and starting at argv + 1 would put the range's
  // start past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return Main(Context::Background(), args, Env{});
}

}  // namespace truvel::cli
