/*
 * Builds systemd user-unit text and drives systemctl with it. CleanPath filters the search path
 * and quoteWord escapes each word; unitText puts both into the finished text, which Install writes
 * to disk before its first systemctl call. Every systemctl call goes through Service::run, which
 * picks the program and the executor, by default execCommand. That one reports a command that
 * ended badly as a CommandExit and a failed start as another error, and Status relies on the
 * difference.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "base/context.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/utf8.h"

extern char** environ;

namespace truvel::platform {

namespace {

constexpr size_t kMaxCommandOutput = 1 << 20;

// Shown in the Documentation= lines: the manual pages installed with both
// programs.
constexpr std::string_view kRuntimeDoc = "man:truvel-runtime(1)";
constexpr std::string_view kDaemonDoc = "man:truvel(1)";

std::string startCommand(std::string_view bin,
                         const std::vector<std::string>& args) {
  std::string cmd = systemdQuoteProgram(bin);
  for (const auto& a : args) cmd += " " + systemdQuote(a);
  return cmd;
}

std::string joinLines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The entries of a colon-separated list; none for an empty one.
std::vector<std::string_view> splitList(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  for (;;) {
    // On the last entry c is npos, and substr(0, npos) takes the whole rest. Empty entries stay:
    // "a::b:" gives "a", "", "b", "". findSystemctl gives them a meaning, CleanPath drops them.
    size_t c = s.find(':');
    out.push_back(s.substr(0, c));
    if (c == std::string_view::npos) return out;
    s.remove_prefix(c + 1);
  }
}

// Go's %v of a list of words: "[a b c]".
std::string bracketed(const std::vector<std::string>& words) {
  std::string s = "[";
  for (size_t i = 0; i < words.size(); i++) {
    if (i) s += " ";
    s += words[i];
  }
  return s + "]";
}

// A kRuneError counts as malformed only at size 1, so a longer sequence that decodes to that same
// rune passes.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    if (DecodeRune(s, i, &size) == kRuneError && size == 1) return false;
    i += size;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  std::unordered_set<std::string_view> seen;
  for (std::string_view e : splitList(path)) {
    if (!e.starts_with("/")) continue;
    // The length 3 keeps the NUL in the set; built from the bare literal, the view would end
    // before it.
    if (e.find_first_of(std::string_view("\n\r\0", 3)) !=
        std::string_view::npos) {
      continue;
    }
    // systemd refuses an environment value that is not UTF-8.
    if (!validUTF8(e)) continue;
    if (!seen.insert(e).second) continue;
    kept.push_back(e);
  }
  if (kept.empty()) return std::string(kDefaultPath);
  std::string out;
  for (size_t i = 0; i < kept.size(); i++) {
    if (i) out += ":";
    out += kept[i];
  }
  return out;
}

namespace {

// One word for a unit line. systemd reads a unit line only when it is UTF-8
// throughout, expands % specifiers everywhere and $ variables only in a
// command's arguments (never in its program path), splits a command line at
// blanks and at a lone ';', and C-unescapes inside double quotes: so every
// byte it would misread goes in quotes, escaped.
enum class wordKind { program, argument, assignment };

// Works in two passes: the first doubles '%' and '$' and decides whether quotes are needed, the
// second escapes inside them. The argument 50% "x" first becomes 50%% "x", then "50%% \"x\"".
std::string quoteWord(std::string_view word, wordKind kind) {
  const bool command = kind != wordKind::assignment;
  std::string s;
  // An unquoted empty word would vanish from the line. Only a ';' standing alone separates
  // commands, so a;b needs no quotes.
  bool quote = word.empty() || (command && word == ";");
  for (size_t i = 0; i < word.size();) {
    size_t size = 1;
    char32_t r = DecodeRune(word, i, &size);
    char c = word[i];
    if (r == kRuneError && size == 1) {
      quote = true;  // not UTF-8: escaped below
    } else if (c == '%') {
      // Doubled whatever the kind and whether or not quotes follow, because quotes do not stop
      // specifier expansion.
      s += "%%";
      i++;
      continue;
    } else if (c == '$' && kind == wordKind::argument) {
      // Arguments alone: elsewhere systemd leaves '$' as it is, and a doubled one would change the
      // path or value.
      s += "$$";
      i++;
      continue;
    } else if (size == 1) {
      unsigned char u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) quote = true;
      if (c == ' ' || c == '\t' || c == '"' || c == '\\' || c == '\'') {
        quote = true;
      }
    }
    s.append(word.substr(i, size));
    i += size;
  }
  if (!quote) return s;
  std::string q = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    char32_t r = DecodeRune(s, i, &size);
    // Unsigned, so that the digit lookup below stays in range: 0xff gives 15 and 15, a line feed
    // (0x0a) gives 0 and 10, written \x0a.
    unsigned char u = static_cast<unsigned char>(s[i]);
    if (s[i] == '\\') {
      q += "\\\\";
    } else if (s[i] == '"') {
      q += "\\\"";
    } else if ((r == kRuneError && size == 1) ||
               (size == 1 && ((u < 0x20 && s[i] != '\t') || u == 0x7f))) {
      // A line break would end the directive and start another; a byte
      // that is not UTF-8 would make systemd drop the whole line.
      q += Sprintf("\\x%s", std::string{"0123456789abcdef"[u >> 4],
                                        "0123456789abcdef"[u & 15]});
    } else {
      q.append(s, i, size);
    }
    i += size;
  }
  return q + "\"";
}

}  // namespace

std::string systemdQuote(std::string_view word) {
  return quoteWord(word, wordKind::argument);
}

std::string systemdQuoteProgram(std::string_view path) {
  return quoteWord(path, wordKind::program);
}

// Expects the whole NAME=value, since the quotes go around the name too: "PATH=/a b".
std::string systemdQuoteAssignment(std::string_view assignment) {
  return quoteWord(assignment, wordKind::assignment);
}

namespace {

// A unit of ours: its own [Unit] lines, then how it runs `bin` with `args`
// and the search path `path`, its own lines of how it stops, and what
// confines every one of them and starts it at the user's login.
std::string unitText(std::initializer_list<std::string> unit,
                     std::string_view bin, const std::vector<std::string>& args,
                     std::string_view path,
                     std::initializer_list<std::string> stop) {
  // The stop lines land between [Service] and [Install], so they must be [Service] directives or
  // comments.
  return joinLines(unit) +
         joinLines({
             "",
             "[Service]",
             "Type=simple",
             "ExecStart=" + startCommand(bin, args),
             "Environment=" + systemdQuoteAssignment("PATH=" + CleanPath(path)),
             "Restart=on-failure",
             "RestartSec=5s",
         }) +
         joinLines(stop) +
         joinLines({
             "UMask=0077",
             "NoNewPrivileges=yes",
             "LockPersonality=yes",
             "RestrictRealtime=yes",
             "RestrictSUIDSGID=yes",
             "",
             "[Install]",
             "WantedBy=default.target",
         });
}

}  // namespace

// Wants= is the weak dependency: the runtime still starts if the daemon fails. KillMode=mixed
// sends SIGTERM to the main process only, and SIGKILL to whatever is left of the unit after the 60
// seconds. ExecReload bypasses the quoting because systemd has to expand $MAINPID.
std::string SystemdUnit(std::string_view bin,
                        const std::vector<std::string>& args,
                        std::string_view path) {
  return unitText(
      {
          "# Written by `truvel-runtime service install`. Re-run it after "
          "moving the binary.",
          "[Unit]",
          "Description=truvel-runtime: headless seat supervisor",
          "Documentation=" + std::string(kRuntimeDoc),
          "Wants=" + std::string(kDaemonUnitName),
          "After=" + std::string(kDaemonUnitName),
      },
      bin, args, path,
      {
          "# SIGTERM to the runtime alone: it drains, stops its workers' "
          "groups and closes its seats.",
          "KillMode=mixed",
          "TimeoutStopSec=60s",
          "# SIGHUP reloads the seat manifests: `systemctl --user reload`.",
          "ExecReload=/bin/kill -HUP $MAINPID",
      });
}

// Names no dependency on the runtime; the ordering is stated in the runtime's unit alone. Without
// a KillMode line systemd's default holds, and SIGTERM goes to every process of the unit.
std::string DaemonUnit(std::string_view bin,
                       const std::vector<std::string>& args,
                       std::string_view path) {
  return unitText(
      {
          "# The truvel daemon, which truvel-runtime.service wants and "
          "starts after.",
          "[Unit]",
          "Description=truvel: the local daemon of truvel-runtime",
          "Documentation=" + std::string(kDaemonDoc),
      },
      bin, args, path,
      {
          "# SIGTERM: it answers the requests in flight, ends its sessions "
          "and closes its store.",
          "TimeoutStopSec=30s",
      });
}

std::string findSystemctl(std::string_view searchPath, const PathTest& exists,
                          const PathTest& executable) {
  // The fixed places come first, so a systemctl found earlier on the user's PATH does not take
  // over.
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (exists(p)) return p;
  }
  for (std::string_view dir : splitList(searchPath)) {
    // An empty entry is the working folder, as a shell has it.
    std::string cand = dir.empty() ? "./systemctl" : Join({dir, "systemctl"});
    if (executable(cand)) return cand;
  }
  return "systemctl";
}

std::string findSystemctl(std::string_view searchPath) {
  return findSystemctl(
      searchPath, [](const std::string& p) { return Stat(p).has_value(); },
      [](const std::string& p) {
        auto st = Stat(p);
        return st && st->IsRegular() && (st->perm & 0111) != 0;
      });
}

std::pair<std::string, Error> execCommand(
    const std::string& program, const std::vector<std::string>& args) {
  auto pipe = MakePipe();
  if (!pipe) return {"", pipe.error()};
  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy made by dup2 has no close-on-exec flag, so it survives the exec while the original
  // goes.
  if (devnull) posix_spawn_file_actions_adddup2(&fa, devnull.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, pipe->write.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, pipe->write.get(), 2);
  pid_t pid = -1;
  int rc =
      posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The read loop ends when no write end is open. Keeping ours would hold it there for good after
  // the command's exit.
  pipe->write.reset();
  if (rc != 0) {
    return {"", Error::Wrap(Sprintf("start %s: %s", program, ErrnoText(rc)),
                            ErrnoError(rc))};
  }
  // Read to the end, keeping a bounded part, so the command never blocks
  // on a full pipe.
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = ReadSome(Context::Background(), pipe->read.get(), buf);
    if (!n || *n == 0) break;
    // With 1,048,000 bytes kept and 16,384 read, the room is 576 and keep is 576; after that it is
    // 0. The inner min stops the unsigned subtraction from wrapping.
    size_t keep = std::min(
        *n, kMaxCommandOutput - std::min(out.size(), kMaxCommandOutput));
    out.append(buf, keep);
  }
  int status = 0;
  // A signal to this process can cut the wait short; the child must still be reaped for its
  // status.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {out, Error()};
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return {out,
            Error::Typed(CommandExit{code}, Sprintf("exit status %d", code))};
  }
  std::string sig =
      WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "unknown";
  if (!sig.empty())
    sig[0] = char(std::tolower(static_cast<unsigned char>(sig[0])));
  // -1 cannot clash with an exit status, which is 0 to 255.
  return {out, Error::Typed(CommandExit{-1}, "signal: " + sig)};
}

// Exec, Out and Systemctl stay empty here, so their defaults are chosen at use and a caller can
// set them first.
Result<Service> NewService(std::string bin, std::vector<std::string> args) {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  Service s;
  s.Bin = std::move(bin);
  s.Args = std::move(args);
  s.Home = *home;
  std::string xdg = Getenv("XDG_CONFIG_HOME");
  s.ConfigHome = xdg.starts_with("/") ? xdg : Join({s.Home, ".config"});
  s.UID = ::getuid();
  s.Path = CleanPath(Getenv("PATH"));
  return s;
}

std::string Service::UnitPath() const {
  return Join({ConfigHome, "systemd", "user", kUnitName});
}

Writer& Service::out() {
  if (!Out) Out = std::make_shared<FdWriter>(1);
  return *Out;
}

std::pair<std::string, Error> Service::run(
    const std::vector<std::string>& args) {
  std::string prog =
      Systemctl.empty() ? findSystemctl(Getenv("PATH")) : Systemctl;
  std::vector<std::string> full = {"--user"};
  full.insert(full.end(), args.begin(), args.end());
  return Exec ? Exec(prog, full) : execCommand(prog, full);
}

// Wraps the cause with %w and adds what the command printed. After a failed start execCommand has
// no output, and the text ends in ": ".
Error Service::systemctl(const std::vector<std::string>& args) {
  auto [output, err] = run(args);
  if (!err) return Error();
  return Errorf("systemctl --user %s: %w: %s", bracketed(args), err,
                TrimSpace(output));
}

// The order matters: the manager learns of the new file at daemon-reload, so enable and restart
// come after it. A failure part way leaves the written file in place, and running Install again
// repeats every step.
Error Service::Install(bool now) {
  std::string path = UnitPath();
  if (Error err = MkdirAll(Dir(path), 0755)) return err;
  if (Error err = WriteFileAtomic(path, SystemdUnit(Bin, Args, Path), 0644)) {
    return err;
  }
  if (Error err = out().Write(Sprintf("wrote %s\n", path))) return err;
  if (Error err = systemctl({"daemon-reload"})) return err;
  std::string unit(kUnitName);
  if (Error err = systemctl({"enable", unit})) return err;
  if (now) {
    // restart also starts a stopped unit, and makes a running one take up the new command line.
    if (Error err = systemctl({"restart", unit})) return err;
    return out().Write(Sprintf("started %s\n", unit));
  }
  return out().Write(Sprintf(
      "enabled %s: it starts at your next login (or now: systemctl --user "
      "start %s)\n",
      unit, unit));
}

// disable goes first because systemctl reads the unit's [Install] section to find the links to
// remove, and --now needs the unit to stop it. The reload goes last, once the file is gone, and
// its failure is the result.
Error Service::Uninstall() {
  std::string unit(kUnitName);
  (void)systemctl({"disable", "--now", unit});
  std::string path = UnitPath();
  if (Error err = Remove(path); err && !IsNotExist(err)) return err;
  if (Error err = out().Write(Sprintf("removed %s\n", path))) return err;
  return systemctl({"daemon-reload"});
}

Error Service::Status() {
  auto [output, err] = run({"status", std::string(kUnitName), "--no-pager"});
  // systemctl status ends non-zero for a unit that is merely stopped, so a CommandExit passes as a
  // normal report; only a command that did not run is an error.
  if (err && !As<CommandExit>(err)) {
    return Errorf("systemctl --user %s: %w",
                  bracketed({"status", std::string(kUnitName), "--no-pager"}),
                  err);
  }
  return out().Write(output);
}

}  // namespace truvel::platform
