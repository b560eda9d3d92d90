// Commands whose machinery is not in this build yet. They are routed already
// so that the command line stays stable; each answers with a plain error.
#include "base/format.h"
#include "cli/commands.h"
#include "cli/frame.h"

namespace truvel::cli {
namespace {

Error notYet(std::string_view cmd) {
  return Errorf("%s: not available in this build yet", cmd);
}

}  // namespace

Error attachCmd(const Context&, const Args&, Env&) { return notYet("attach"); }

Error serviceCmd(const Context&, const Args& args, Env& env) {
  if (args.empty()) return usageError("service: install, uninstall or status");
  const std::string& sub = args[0];
  auto fs = newFlags("service " + sub, env);
  bool now = false;
  std::string dir;
  if (sub == "install") {
    fs->BoolVar(&now, "now", false, "start (or restart) it now");
    fs->StringVar(&dir, "config-dir", "",
                  "the seat manifests' directory the service reads");
  }
  if (Error err = parse(*fs, Args(args.begin() + 1, args.end()))) return err;
  if (!fs->Args().empty()) {
    return usageError("service " + sub + " takes no arguments");
  }
  if (sub != "install" && sub != "uninstall" && sub != "status") {
    return usageError(Sprintf("service %q: install, uninstall or status", sub));
  }
  return notYet("service " + sub);
}

}  // namespace truvel::cli
