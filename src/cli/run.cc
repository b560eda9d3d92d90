// The run command's front: its flags and their checks. The supervisor it
// hands the seats to is not part of this build yet.
#include <cctype>

#include "base/format.h"
#include "cli/commands.h"
#include "cli/frame.h"

namespace truvel::cli {

// A level name in any letter case, optionally followed by a signed offset
// ("warn+2" lies between warn and error). Levels are -4, 0, 4 and 8.
Result<int> parseLogLevel(std::string_view text) {
  size_t sign = text.find_first_of("+-");
  std::string name(text.substr(0, sign));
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
  if (off.empty() || off.size() > 9) return Fail(Error::New("bad offset"));
  int n = 0;
  for (char c : off) {
    if (c < '0' || c > '9') return Fail(Error::New("bad offset"));
    n = n * 10 + (c - '0');
  }
  return text[sign] == '+' ? level + n : level - n;
}

Error runCmd(const Context&, const Args& args, Env& env) {
  auto fs = newFlags("run", env);
  std::string dir, socket, control, logLevel;
  stringList seats;
  Duration drain{0};
  bool noControl = false;
  fs->StringVar(&dir, "config-dir", "",
                "the seat manifests' directory (default "
                "~/.config/truvel/seats)");
  fs->Var(&seats, "seat", "run only this seat (repeatable)");
  fs->StringVar(&socket, "socket", "",
                "the truvel daemon's socket (default $TRUVEL_SOCKET, else its "
                "runtime dir)");
  fs->DurationVar(&drain, "drain-timeout", std::chrono::seconds(30),
                  "how long a running turn may finish after SIGTERM");
  fs->StringVar(&control, "control-socket", "",
                "the socket attach reaches this runtime on (default "
                "/truvel/runtime.sock)");
  fs->BoolVar(&noControl, "no-control", false,
              "serve no control socket: attach cannot reach this runtime");
  fs->StringVar(&logLevel, "log-level", "info", "debug, info, warn or error");
  if (Error err = parse(*fs, args)) return err;
  if (!fs->Args().empty()) return usageError("run takes no arguments");
  if (!parseLogLevel(logLevel)) {
    return usageError(
        Sprintf("--log-level %q: debug, info, warn or error", logLevel));
  }
  return Error::New(
      "run: the seat supervisor is not available in this build yet");
}

}  // namespace truvel::cli
