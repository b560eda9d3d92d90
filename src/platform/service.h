// The runtime as a systemd user service: the unit file in the user's
// systemd folder, and `systemctl --user` to load, enable, start, stop and
// report it. Also the unit of the truvel daemon, which the runtime's unit
// wants and orders itself after; packaging installs that one.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/writer.h"

namespace truvel::platform {

inline constexpr std::string_view kUnitName = "truvel-runtime.service";
inline constexpr std::string_view kDaemonUnitName = "truvel.service";
// The search path of a unit when nothing of the caller's is usable.
inline constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// A command that ran and ended with a non-zero status; the error's text is
// "exit status N" (or "signal: N" when a signal ended it, Code -1). Find it
// with As<CommandExit>(err).
struct CommandExit {
  int Code = -1;
};

// Runs `program` with `args` (not including the program itself) and returns
// its standard output and error combined, with the error: a CommandExit
// for a non-zero exit, any other error when it could not be run at all.
using ExecFunc = std::function<std::pair<std::string, Error>(
    const std::string& program, const std::vector<std::string>& args)>;

// The default ExecFunc: the command started directly, with this process's
// environment and standard input from /dev/null; at most 1 MiB of its output
// is kept, the rest read and dropped.
std::pair<std::string, Error> execCommand(const std::string& program,
                                          const std::vector<std::string>& args);

struct Service {
  std::string Bin;                // absolute path of the program started
  std::vector<std::string> Args;  // its arguments in the unit
  std::string Home;
  std::string ConfigHome;  // XDG_CONFIG_HOME when absolute, else Home/.config
  uid_t UID = 0;
  std::string Path;             // the search path written into the unit
  ExecFunc Exec;                // empty: execCommand
  std::shared_ptr<Writer> Out;  // progress lines; empty: standard output
  // The systemctl program; empty: findSystemctl at each call. Tests name a
  // scripted one here, since the host's comes first in the lookup.
  std::string Systemctl;

  // <ConfigHome>/systemd/user/truvel-runtime.service.
  std::string UnitPath() const;

  // Writes the unit ("wrote %s"), reloads the user manager, enables the
  // unit, and with `now` restarts it ("started %s"); otherwise says it
  // starts at the next login. The first failing step's error ends it.
  Error Install(bool now);
  // Disables and stops the unit (a failure there is ignored), removes its
  // file (a missing one is fine), says "removed %s" and reloads.
  Error Uninstall();
  // Copies `systemctl --user status` of the unit to Out. A non-zero status
  // of systemctl is its report, not an error.
  Error Status();

 private:
  Writer& out();
  std::pair<std::string, Error> run(const std::vector<std::string>& args);
  Error systemctl(const std::vector<std::string>& args);
};

// A Service for `bin` and `args` in this process's environment (HOME,
// XDG_CONFIG_HOME, PATH, the real user id). Fails only without a home.
Result<Service> NewService(std::string bin, std::vector<std::string> args);

// The runtime's unit text for the program `bin` with `args` and the search
// path `path` (cleaned here).
std::string SystemdUnit(std::string_view bin,
                        const std::vector<std::string>& args,
                        std::string_view path);
// The truvel daemon's unit text, for the program `bin` with `args`
// ("daemon" and its flags).
std::string DaemonUnit(std::string_view bin,
                       const std::vector<std::string>& args,
                       std::string_view path);

// The entries of `path` that are absolute, UTF-8 and free of line breaks
// and NULs, each once, in their order; kDefaultPath when none is left.
std::string CleanPath(std::string_view path);

// One word of a unit's command line: '%' and '$' doubled, then
// double-quoted with '\' and '"' escaped when it is empty, a lone ';', or
// holds a blank, a tab, a quote or a backslash. Control characters other
// than the tab, and bytes that are not UTF-8, which a unit line cannot hold
// as they are, are written as \xNN in the quotes (systemd unescapes them).
std::string systemdQuote(std::string_view word);
// The same for the program's path, where systemd expands no '$'.
std::string systemdQuoteProgram(std::string_view path);
// The same for an Environment= assignment, where '$' means nothing to
// systemd and stays single.
std::string systemdQuoteAssignment(std::string_view assignment);

// The first of /usr/bin/systemctl and /bin/systemctl that exists, else
// "systemctl" found on `searchPath` (an executable regular file), else the
// bare name. `exists` and `executable` answer for a path; the one-argument
// form asks the file system.
using PathTest = std::function<bool(const std::string&)>;
std::string findSystemctl(std::string_view searchPath, const PathTest& exists,
                          const PathTest& executable);
std::string findSystemctl(std::string_view searchPath);

}  // namespace truvel::platform
