// truvel-runtime service install|uninstall|status: the runtime as a
// systemd user service of this very executable.
#include "platform/service.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>

#include "base/format.h"
#include "base/fs.h"
#include "cli/commands.h"
#include "cli/frame.h"

namespace truvel::cli {
namespace {

// The executable with every symbolic link resolved, so that the unit keeps
// starting this build when a link to it is moved.
Result<std::string> resolvedExecutable(Env& env) {
  auto exe = env.Executable();
  if (!exe) return exe;
  char buf[PATH_MAX];
  if (!::realpath(exe->c_str(), buf)) {
    return Fail(PathError("lstat", *exe, errno));
  }
  return std::string(buf);
}

}  // namespace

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
  auto bin = resolvedExecutable(env);
  if (!bin) return bin.error();
  std::vector<std::string> unitArgs = {"run"};
  if (!dir.empty()) {
    auto folder = configDir(dir);
    if (!folder) return folder.error();
    unitArgs.insert(unitArgs.end(), {"--config-dir", *folder});
  }
  auto svc = platform::NewService(*bin, std::move(unitArgs));
  if (!svc) return svc.error();
  svc->Out = env.Stdout;
  svc->Systemctl = env.Systemctl;
  if (sub == "install") return svc->Install(now);
  if (sub == "uninstall") return svc->Uninstall();
  return svc->Status();
}

}  // namespace truvel::cli
