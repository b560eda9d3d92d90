// truvel-runtime service install|uninstall|status: the runtime as a
// systemd user service of this very executable.
#include "platform/service.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>

#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/main.h"

namespace truvel::cli {
namespace {

constexpr std::string_view kServiceHelp =
    "Usage of truvel-runtime service:\n"
    "  truvel-runtime service install [--now] [--config-dir DIR]\n"
    "    \twrite the user unit of this executable, reload the user manager\n"
    "    \tand enable it (--now also restarts it)\n"
    "  truvel-runtime service uninstall\n"
    "    \tdisable and stop the unit, and remove its file\n"
    "  truvel-runtime service status\n"
    "    \tsystemctl --user status of the unit; exit status 0 when it is\n"
    "    \tactive, 3 when it is not (or not installed), 1 when systemctl\n"
    "    \tcould not answer\n";

// The exit status of `service status` for a unit that is not active, as
// systemctl's own status (LSB's "program is not running").
constexpr int kNotActive = 3;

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

// systemctl's words when no user manager is there to answer.
bool noUserManager(std::string_view text) {
  return text.find("Failed to connect to bus") != std::string_view::npos ||
         text.find("XDG_RUNTIME_DIR") != std::string_view::npos;
}

// `systemctl --user status` with its report (the lines systemctl wrote)
// kept as it is: copied out when systemctl answered for the unit, active
// or not; an error when it could not answer at all.
Error status(platform::Service& svc, Env& env) {
  int code = 0;
  platform::ExecFunc exec = svc.Exec ? svc.Exec : platform::execCommand;
  svc.Exec = [&](const std::string& prog, const std::vector<std::string>& a) {
    auto r = exec(prog, a);
    if (const auto* x = As<platform::CommandExit>(r.second)) code = x->Code;
    if (!r.second) code = 0;
    return r;
  };
  auto report = std::make_shared<StringWriter>();
  svc.Out = report;
  if (Error err = svc.Status()) return err;
  // 3: inactive or failed; 4: no such unit. Anything else is systemctl
  // failing to answer (no user manager, a bus error).
  if (code == 0 || code == 3 || code == 4) {
    if (Error err = env.Stdout->Write(report->str())) return err;
    if (code == 0) return Error();
    return exitStatus(kNotActive, "");
  }
  std::string said(TrimSpace(report->str()));
  std::string hint =
      noUserManager(said)
          ? " (no user manager answers: log in to a session that has one, "
            "or enable lingering with `loginctl enable-linger`)"
          : "";
  return Errorf("systemctl --user status %s: exit status %d: %s%s",
                platform::kUnitName, int64_t(code), said, hint);
}

}  // namespace

Error serviceCmd(const Context&, const Args& args, Env& env) {
  if (args.empty()) return usageError("service: install, uninstall or status");
  const std::string& sub = args[0];
  if (sub == "-h" || sub == "-help" || sub == "--h" || sub == "--help") {
    (void)env.Stderr->Write(kServiceHelp);  // as the parser's own help
    return ErrHelp;
  }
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
  if (sub == "status") return status(*svc, env);
  if (sub == "uninstall") return svc->Uninstall();
  Error err = svc->Install(now);
  if (err && noUserManager(err.message())) {
    // The unit file is written; only the user manager was missing.
    return Errorf(
        "%w; the unit %s is written, but no user manager answers: log in to "
        "a session that has one (or run `loginctl enable-linger` once so "
        "that yours runs without a login) and run `truvel-runtime service "
        "install` again, or run `truvel-runtime run` directly",
        err, svc->UnitPath());
  }
  return err;
}

}  // namespace truvel::cli
