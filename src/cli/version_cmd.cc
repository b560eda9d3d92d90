/*
 * Prints version information to the Stdout of the given Env, as JSON with --json and as plain text
 * otherwise, and returns any parse or write error.
 */
#include "cli/commands.h"
#include "cli/frame.h"
#include "version/version.h"

namespace truvel::cli {

Error versionCmd(const Context&, const Args& args, Env& env) {
  auto fs = newFlags("version", env);
  bool json = false;
  fs->BoolVar(&json, "json", false, "print JSON");
  if (Error err = parse(*fs, args)) return err;
  const version::Info& info = version::Get();
  return env.Stdout->Write(
      (json ? info.ToJson() : info.String("truvel-runtime")) + "\n");
}

}  // namespace truvel::cli
