// The reload command, and what `run` reads again when it reloads: the
// manifests folder with the --seat selection given at its start.
#include "cli/reload.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "control/live.h"
#include "control/socket.h"

namespace truvel::cli {

Result<config::Loaded> reloadManifests(const std::string& dir,
                                       const std::vector<std::string>& wanted,
                                       const Logger& log) {
  auto loaded = config::LoadDir(dir);
  if (!loaded) return Fail(Errorf("seat manifests: %w", loaded.error()));
  for (const config::FileError& fe : loaded->Errors) {
    log.Error("seat manifest refused: that seat stays closed",
              {{"file", fe.File}, {"err", fe.Err}});
  }
  if (!wanted.empty()) {
    // A selected seat whose manifest went is stopped, not an error: the
    // runtime runs on with the others.
    std::erase_if(loaded->Manifests, [&](const config::Manifest& m) {
      return std::find(wanted.begin(), wanted.end(), m.Seat) == wanted.end();
    });
  }
  return loaded;
}

namespace {

std::string names(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& n : v) out += (out.empty() ? "" : ", ") + oneLine(n);
  return out;
}

}  // namespace

Error reloadCmd(const Context& ctx, const Args& args, Env& env) {
  auto fs = newFlags("reload", env);
  std::string socket;
  bool asJson = false;
  fs->StringVar(&socket, "control-socket", "",
                "the runtime's control socket (default "
                "$XDG_RUNTIME_DIR/truvel/runtime.sock)");
  fs->BoolVar(&asJson, "json", false, "print what changed as JSON");
  if (Error e = parse(*fs, args)) return e;
  if (!fs->Args().empty()) return usageError("reload takes no arguments");
  if (socket.empty()) socket = control::DefaultSocket();

  auto [sctx, stopSignals] = env.Signals(ctx);
  auto rep = control::AskReload(sctx, socket);
  stopSignals();
  if (!rep) return rep.error();
  if (asJson) {
    return env.Stdout->Write(DumpIndent(control::ToJson(*rep)) + "\n");
  }
  std::string out;
  if (!rep->Started.empty()) out += "started   " + names(rep->Started) + "\n";
  if (!rep->Stopped.empty()) out += "stopped   " + names(rep->Stopped) + "\n";
  if (!rep->Restarted.empty()) {
    out += "restarted " + names(rep->Restarted) + "\n";
  }
  for (const control::RefusedFile& f : rep->Refused) {
    out += "refused   " + oneLine(f.File + ": " + f.Error) + "\n";
  }
  if (out.empty()) out = "no seat changed\n";
  return env.Stdout->Write(out);
}

}  // namespace truvel::cli
