// The run command: loads the seat manifests, resolves where the runtime
// works (the daemon's socket, the state folder, the control socket) and runs
// the supervisor until SIGINT or SIGTERM, then returns once every seat has
// drained and closed.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/chan.h"
#include "base/context.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/signal_watch.h"
#include "base/strings.h"
#include "base/thread.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/reload.h"
#include "config/manifest.h"
#include "control/socket.h"
#include "daemonclient/client.h"
#include "daemonclient/socket.h"
#include "platform/launcher.h"
#include "supervisor/daemon.h"
#include "supervisor/supervisor.h"
#include "version/version.h"

namespace truvel::cli {

// A level name in any letter case, optionally followed by a signed offset
// ("warn+2" lies between warn and error). Levels are -4, 0, 4 and 8.
Result<int> parseLogLevel(std::string_view text) {
  // For "warn+2" the sign is at 4, so the name is "warn", the offset "2" and the result 4 + 2 = 6.
  // Without a sign, substr takes the whole text as the name.
  size_t sign = text.find_first_of("+-");
  std::string name(text.substr(0, sign));
  // The cast matters: tolower is undefined for the negative values a plain char can hold.
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  int level;
  if (name == "debug") {
    level = -4;
  } else if (name == "info") {
    level = 0;
  } else if (name == "warn") {
    level = 4;
  } else if (name == "error") {
    level = 8;
  } else {
    return Fail(Error::New("unknown level"));
  }
  if (sign == std::string_view::npos) return level;
  std::string_view off = text.substr(sign + 1);
  // Nine digits keep n at 999999999 or less, so neither the loop nor the final sum overflows a
  // 32-bit int. A sign with nothing after it, as in "warn+", is refused.
  if (off.empty() || off.size() > 9) return Fail(Error::New("bad offset"));
  int n = 0;
  for (char c : off) {
    // Also stops a second sign, as in "info+-2".
    if (c < '0' || c > '9') return Fail(Error::New("bad offset"));
    n = n * 10 + (c - '0');
  }
  return text[sign] == '+' ? level + n : level - n;
}

Error runCmd(const Context& ctx, const Args& args, Env& env) {
  auto fs = newFlags("run", env);
  std::string dirFlag, socketFlag, control, logLevel;
  stringList seats;
  Duration drain{0};
  bool noControl = false;
  fs->StringVar(&dirFlag, "config-dir", "",
                "the seat manifests' directory (default "
                "~/.config/truvel/seats)");
  fs->Var(&seats, "seat", "run only this seat (repeatable)");
  fs->StringVar(&socketFlag, "socket", "",
                "the truvel daemon's socket (default $TRUVEL_SOCKET, else its "
                "runtime dir)");
  fs->DurationVar(&drain, "drain-timeout", std::chrono::seconds(30),
                  "how long a running turn may finish after SIGTERM");
  fs->StringVar(&control, "control-socket", "",
                "the socket attach reaches this runtime on (default "
                "$XDG_RUNTIME_DIR/truvel/runtime.sock)");
  fs->BoolVar(&noControl, "no-control", false,
              "serve no control socket: attach cannot reach this runtime");
  fs->StringVar(&logLevel, "log-level", "info", "debug, info, warn or error");
  if (Error err = parse(*fs, args)) return err;
  if (!fs->Args().empty()) return usageError("run takes no arguments");
  auto level = parseLogLevel(logLevel);
  if (!level) {
    return usageError(
        Sprintf("--log-level %q: debug, info, warn or error", logLevel));
  }
  Logger log(env.Stderr.get(), Level(*level));

  auto dir = configDir(dirFlag);
  if (!dir) return dir.error();
  auto loaded = config::LoadDir(*dir);
  if (!loaded) return Errorf("seat manifests: %w", loaded.error());
  for (const config::FileError& fe : loaded->Errors) {
    log.Error("seat manifest refused: that seat stays closed",
              {{"file", fe.File}, {"err", fe.Err}});
  }

  std::vector<config::Manifest> run;
  const std::vector<std::string> wanted = seats.values();
  if (wanted.empty()) {
    run = loaded->Manifests;
  } else {
    for (const std::string& name : wanted) {
      bool found = std::any_of(
          loaded->Manifests.begin(), loaded->Manifests.end(),
          [&](const config::Manifest& m) { return m.Seat == name; });
      if (!found) {
        return Errorf("--seat %s: no valid manifest %s.yaml in %s", name, name,
                      *dir);
      }
    }
    for (const config::Manifest& m : loaded->Manifests) {
      if (std::find(wanted.begin(), wanted.end(), m.Seat) != wanted.end()) {
        run.push_back(m);
      }
    }
  }
  if (run.empty()) return Errorf("no valid seat manifest in %s", *dir);

  std::string daemonSocket =
      socketFlag.empty() ? daemonclient::DefaultSocket() : socketFlag;
  auto stateDir = config::StateDir();
  if (!stateDir) return stateDir.error();

  std::string controlSocket;
  if (noControl) {
    if (!control.empty()) {
      return usageError("--control-socket and --no-control: one or the other");
    }
  } else {
    controlSocket = control.empty() ? control::DefaultSocket() : control;
    if (!controlSocket.starts_with("/")) {
      return usageError("--control-socket: an absolute path");
    }
  }

  supervisor::Options o{
      .Daemon = std::make_shared<supervisor::ClientDaemon>(
          daemonclient::New(daemonSocket)),
      .DaemonSocket = daemonSocket,
      .Launcher = platform::NewLauncher(log),
      .StateDir = *stateDir,
      .Log = log,
      .DrainTimeout = drain,
      .ControlSocket = controlSocket,
  };
  auto sup = supervisor::New(std::move(o));
  if (!sup) return sup.error();

  log.Info("truvel-runtime", {{"version", version::Get().Version},
                              {"config_dir", *dir},
                              {"daemon_socket", daemonSocket},
                              {"state_dir", *stateDir}});

  // A reload (`truvel-runtime reload`, or SIGHUP) reads the folder again
  // with the same selection.
  (*sup)->SetManifestSource(
      [dir = *dir, wanted, log] { return reloadManifests(dir, wanted, log); });
  // The signal watch only says a hangup came; the reload runs here, so
  // that a long one never holds up SIGINT or SIGTERM. Hangups that come
  // while one runs are taken together as one more.
  Chan<char> hangups(1);
  auto unhook = OnHangup([hangups] { (void)hangups.TrySend(1); });
  auto [stopReloads, endReloads] = WithCancel(Context());
  auto reloader = StartThread(
      [&, s = sup->get()] {
        while (hangups.Recv(stopReloads)) {
          auto rep = s->Reload(stopReloads);
          if (!rep && !stopReloads.Done()) {
            log.Warn("SIGHUP: the reload failed", {{"err", rep.error()}});
          }
        }
      },
      "hangup-reload");
  if (!reloader) {
    unhook();
    log.Warn(
        "SIGHUP does not reload this runtime (`truvel-runtime reload` "
        "does)",
        {{"err", reloader.error()}});
  }

  auto [shutdown, stopSignals] = env.Signals(ctx);
  Error err = (*sup)->Run(shutdown, run);
  stopSignals();
  unhook();
  endReloads(Error::New("the runtime stopped"));
  return err;
}

}  // namespace truvel::cli
