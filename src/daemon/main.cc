/*
 * Turns a command line into the run of one command and an exit status. Main sets up the
 * signal-bound context and the writers for standard output and error; Run picks the command by the
 * first argument and maps the Error it returns to a status. Usage and ParseFlags mark mistakes in
 * the arguments as UsageError, which is how Run tells them from failures of the work itself.
 * RunDaemon checks its flags first, then tunes the process, locks the data folder, opens the
 * stores and serves until the context ends, taking things down in the opposite direction.
 */
#include "daemon/main.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/log.h"
#include "base/signal_watch.h"
#include "config/manifest.h"
#include "daemon/commands.h"
#include "daemon/limits.h"
#include "daemon/names.h"
#include "daemon/nats_store.h"
#include "daemon/server.h"
#include "daemon/store.h"
#include "daemonclient/socket.h"
#include "version/version.h"

namespace truvel::daemon {

namespace {

// Written by hand, not derived from the flag sets: a flag added to or renamed in RunDaemon must be
// changed here too. Run prints it for help, and after the complaint when a usage error names no
// command.
constexpr std::string_view kUsage =
    R"(truvel: the local daemon that truvel-runtime talks to, and its client commands.

It keeps the seats' inboxes, answers and status in an embedded store and answers the daemon socket
protocol on a Unix socket that only its user may reach. send, events and status are small clients of
that socket.

Usage:
  truvel daemon [--socket PATH] [--data DIR] [--env NAME] [--tenant NAME] [--trust-domain DOMAIN]
                [--ack-wait D] [--duplicate-window D] [--max-payload SIZE] [--request-timeout D] [--no-archive] [--log-level L]
                [--nats URL[,URL...] [--nats-creds FILE] [--nats-tls-ca FILE] [--nats-replicas N]]
  truvel send SEAT [--env E] [--thread ID] [--resume ID] [--env-id ID] [--url URL] [--msg-id ID]
                   [--wait D] [--json] [--socket PATH] TEXT...
  truvel events [--subject FILTER] [--after SEQ] [--follow] [--json] [--socket PATH]
  truvel status [--json] [--socket PATH]
  truvel version [--json]

Exit status: 0, 1 on an error, 2 on usage; send --wait ends with 3 when the seat answered blocked.
)";

// What the duplicate window keeps beyond the ack wait: an answer's
// publish retries after its message came back.
constexpr Duration kDuplicateMargin = std::chrono::minutes(3);

// Upper case is refused, not folded: "prod.example" passes, while "Local" and "-a" do not.
bool ValidTrustDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // front() and back() need a character to look at, so the test for an empty name has to come
  // first.
  if (!alnum(d.front()) || !alnum(d.back())) return false;
  for (char c : d) {
    if (!alnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// The daemon holds a descriptor for every connection and session, so it
// takes all the descriptors it may; and big requests must give their
// memory back to the system once answered, which glibc does only for
// blocks it maps on their own.
void TuneProcess(const Logger& log) {
  // Raising the soft limit up to the hard one needs no privilege. A failure is only logged, and
  // the daemon goes on with fewer descriptors.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      log.Warn("descriptor limit not raised", {{"err", std::strerror(errno)}});
    }
  }
  // Blocks from 256 KiB up get their own mapping, which goes back to the system when freed.
  // Setting the threshold by hand also stops glibc from raising it after a large block is freed,
  // which would put later large requests on the heap. The other two settings bound what stays
  // behind for smaller blocks: free memory above 1 MiB at the heap's top is trimmed, and threads
  // share at most four arenas.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  mallopt(M_ARENA_MAX, 4);
}

// The data folder is ours alone, as the socket's folder: made 0700 when
// missing, refused when another user owns it (a folder someone else made
// for us could be read or swapped by them).
Error checkDataDir(const std::string& data) {
  if (Error e = MkdirAll(data, 0700); e) return e;
  auto st = Stat(data);
  if (!st) return st.error();
  if (st->type != FileType::kDir) {
    return Errorf("%s: not a folder; refusing it as the data folder", data);
  }
  // Must come before the chmod below: run as root, that call would succeed on another user's
  // folder too.
  if (st->uid != geteuid()) {
    return Errorf("%s: owned by uid %d, not by you (uid %d); refusing it", data,
                  int64_t(st->uid), int64_t(geteuid()));
  }
  // A folder that was there already may have a wider mode, which the creation above does not
  // change.
  return Chmod(data, 0700);
}

// The parser's complaint, with what a duration flag wants in place of its
// bare "parse error" (a number alone is the usual slip: 10 for 10s).
std::string FlagHint(const FlagSet& fs, std::string msg) {
  // Takes the message apart by its fixed text; one of another shape comes back unchanged. For
  // example, `invalid value "10" for flag -ack-wait: parse error` keeps everything up to the
  // flag's name and ends with the hint about units instead of "parse error".
  constexpr std::string_view kFor = " for flag -";
  constexpr std::string_view kTail = ": parse error";
  size_t at = msg.find(kFor);
  if (!msg.starts_with("invalid value ") || at == std::string::npos ||
      !msg.ends_with(kTail)) {
    return msg;
  }
  // In the example above " for flag -" is found at 18 and is 11 long, so the name starts at 29;
  // the message has 50 characters and the tail 13, which leaves 50 - 13 - 29 = 8 for "ack-wait".
  size_t name_at = at + kFor.size();
  std::string name = msg.substr(name_at, msg.size() - kTail.size() - name_at);
  // The flag's type is read off the help listing, so this depends on how Defaults() lays out a
  // line: two spaces, the dash and name, then "duration" and a line feed.
  if (fs.Defaults().find("  -" + name + " duration\n") == std::string::npos) {
    return msg;
  }
  msg.resize(msg.size() - kTail.size());
  return msg + ": a duration needs a unit, such as 30s, 5m or 1h30m";
}

}  // namespace

// Leaves the error's `command` empty, which makes Run print the whole usage text after the
// message. The text is copied before `msg` is moved, since the error needs both.
Error Usage(std::string msg) {
  std::string text = msg;
  return Error::Typed(UsageError{std::move(msg)}, std::move(text));
}

// Gives back an empty Error on success, ErrHelp when help was asked for, and a UsageError
// otherwise. With an `out`, what the flag set prints is held back and reaches `out` only for help,
// so a mistyped flag yields one line and a pointer to -h instead of the full listing. Without one,
// the flag set keeps its own output and the error names no command.
Error ParseFlags(FlagSet& fs, const std::vector<std::string>& args,
                 Writer* out) {
  if (out == nullptr) {
    Error e = fs.Parse(args);
    if (!e || Is(e, ErrHelp)) return e;
    return Usage(e.message());
  }
  StringWriter said;
  // `said` lives only in this call, so the flag set must be pointed back at `out` before any
  // return below.
  fs.SetOutput(&said);
  Error e = fs.Parse(args);
  fs.SetOutput(out);
  if (!e) return e;
  if (Is(e, ErrHelp)) {
    (void)out->Write(said.str());  // nothing to say if stderr is gone
    return e;
  }
  std::string msg = FlagHint(fs, e.message());
  return Error::Typed(UsageError{msg, fs.name()}, msg);
}

// Taken from the client library, so that the daemon and its clients meet at the same path when
// --socket is not given.
std::string DefaultSocketPath() { return daemonclient::DefaultSocket(); }

// An unset or relative XDG_STATE_HOME is passed over: /var/s gives /var/s/truvel/daemon, anything
// not absolute falls back to .local/state under the home folder. With no home known, the path is
// relative to the working directory.
std::string DefaultDataDir() {
  std::string state = Getenv("XDG_STATE_HOME");
  if (IsAbs(state)) return Join({state, "truvel", "daemon"});
  auto home = HomeDir();
  return Join(
      {home ? *home : std::string("."), ".local", "state", "truvel", "daemon"});
}

// Blocks until env.ctx ends and returns an empty Error after an orderly stop. The order of the
// locals matters: they are destroyed last to first, so the server goes before the stores it points
// into, and the lock is let go after the stores are gone.
Error RunDaemon(const CommandEnv& env, const std::vector<std::string>& args) {
  FlagSet fs("truvel daemon");
  fs.SetOutput(env.err);
  std::string socket, data, env_name, tenant, trust_domain, level_text;
  std::string max_payload_text, nats_urls, nats_creds, nats_ca;
  Duration ack_wait{}, request_timeout{}, duplicate_window{};
  bool no_archive = false;
  fs.StringVar(&socket, "socket", DefaultSocketPath(),
               "the daemon's socket `path`");
  fs.StringVar(&data, "data", DefaultDataDir(),
               "the `folder` of the database (truvel.db)");
  fs.StringVar(&env_name, "env", "local", "the env of the seats' subjects");
  fs.StringVar(&tenant, "tenant", "", "the tenant (default: your login name)");
  fs.StringVar(&trust_domain, "trust-domain", "local",
               "the trust `domain` of the SPIFFE IDs");
  fs.DurationVar(&ack_wait, "ack-wait", std::chrono::minutes(5),
                 "how long a pulled message may stay unacknowledged");
  fs.StringVar(&max_payload_text, "max-payload", "8M",
               "the largest `size` of a publish's data (K, M: binary "
               "multiples); header and request limits follow from it");
  fs.DurationVar(&request_timeout, "request-timeout", std::chrono::seconds(5),
                 "how long a connection may take to send its request line");
  fs.BoolVar(&no_archive, "no-archive", false,
             "keep no sessions archive (sessions_put and sessions_get are "
             "refused)");
  fs.StringVar(&nats_urls, "nats", "",
               "keep the messages on these NATS JetStream `servers` "
               "(comma-separated URLs) instead of the embedded store");
  fs.StringVar(&nats_creds, "nats-creds", "",
               "the NATS user credentials `file`");
  fs.StringVar(&nats_ca, "nats-tls-ca", "",
               "require TLS to NATS and trust the CAs of this `file`");
  // -- the duplicate window --
  fs.DurationVar(&duplicate_window, "duplicate-window",
                 std::chrono::minutes(10),
                 "how long a Nats-Msg-Id is remembered; at least the ack "
                 "wait plus the answer's publish retries");
  // --
  int64_t nats_replicas = 1;
  fs.IntVar(&nats_replicas, "nats-replicas", 1,
            "keep the stream and the archive on this `many` nodes of a "
            "NATS cluster (an existing one with more is used as it is)");
  fs.StringVar(&level_text, "log-level", "info",
               "the lowest `level` logged: debug, info, warn or error");
  if (Error e = ParseFlags(fs, args, env.err); e) return e;
  if (!fs.Args().empty()) {
    return Usage(Sprintf("daemon: unexpected argument %q", fs.Args()[0]));
  }
  auto level = ParseLevel(level_text);
  if (!level) return Usage(level.error().message());
  if (ack_wait <= Duration(0)) {
    return Usage(Sprintf("ack wait %s: want a positive duration",
                         FormatDuration(ack_wait)));
  }
  // A message that comes back after its answer's id was forgotten would be
  // answered twice: the window outlives every delivery and its retries.
  if (duplicate_window < ack_wait + kDuplicateMargin) {
    // With the default ack wait of 5m the least window is 8m, and the default of 10m passes.
    // Raising --ack-wait alone to 8m needs 11m and is refused until --duplicate-window is raised
    // as well.
    return Usage(Sprintf(
        "duplicate window %s: want at least the ack wait %s plus %s (%s)",
        ShortDuration(duplicate_window), ShortDuration(ack_wait),
        ShortDuration(kDuplicateMargin),
        ShortDuration(ack_wait + kDuplicateMargin)));
  }
  // The env becomes part of the seats' subjects, where a dot separates tokens and '*' and '>' are
  // wildcards.
  if (env_name.empty() ||
      env_name.find_first_of(".*> \t") != std::string::npos) {
    return Usage(
        Sprintf("env %q: want a name without dots, spaces or "
                "wildcards",
                env_name));
  }
  if (!ValidTrustDomain(trust_domain)) {
    return Usage(Sprintf(
        "trust domain %q: want lower-case letters, digits, dots and dashes, "
        "beginning and ending with a letter or digit (at most 255)",
        trust_domain));
  }
  if (request_timeout <= Duration(0)) {
    return Usage(Sprintf("request timeout %s: want a positive duration",
                         FormatDuration(request_timeout)));
  }
  // WasSet is asked because the value cannot tell: an explicit --nats-replicas 1 equals the
  // default.
  if (nats_urls.empty() &&
      (!nats_creds.empty() || !nats_ca.empty() || fs.WasSet("nats-replicas"))) {
    return Usage("--nats-creds, --nats-tls-ca and --nats-replicas need --nats");
  }
  // JetStream keeps a stream on at most five nodes.
  if (nats_replicas < 1 || nats_replicas > 5) {
    return Usage(Sprintf("nats replicas %d: want 1 to 5", nats_replicas));
  }
  // Whether this holds a value decides the backend from here on, for the messages and the archive
  // alike.
  std::optional<NatsOptions> nats;
  if (!nats_urls.empty()) {
    auto no = NatsOptionsFromFlags(nats_urls, nats_creds, nats_ca);
    if (!no) return Usage(no.error().message());
    nats = std::move(*no);
    nats->replicas = int(nats_replicas);
  }
  // The bounds are checked on the signed value, before it is cast to size_t for the server. "8M"
  // is 8388608 bytes; the ceiling of 16 << 20 is shown as 16M.
  auto max_payload = config::ParseSize(max_payload_text);
  if (!max_payload || *max_payload < 1024 ||
      *max_payload > int64_t(kMaxPayloadCeiling)) {
    return Usage(Sprintf("max payload %q: want a size from 1K to %dM",
                         max_payload_text, int64_t(kMaxPayloadCeiling >> 20)));
  }
  Logger log(env.err, *level);
  TuneProcess(log);

  if (Error e = checkDataDir(data); e) return e;
  // One daemon per database: a second one would hand out the same
  // sequences. The lock goes with the process, also on kill -9.
  std::string lock_path = Join({data, "daemon.lock"});
  // The lock belongs to the open file, so a child process that inherited the descriptor would keep
  // it held after the daemon died; O_CLOEXEC prevents that. The file itself stays on disk at exit,
  // as its presence means nothing without the lock.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return PathError("open", lock_path, errno);
  // LOCK_NB makes a second daemon fail at once instead of waiting for the first to end. The lock
  // is taken with NATS too, though the messages are then kept elsewhere.
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Errorf("%s: another truvel daemon uses this data folder", data);
    }
    return PathError("flock", lock_path, errno);
  }
  std::string db = Join({data, "truvel.db"});
  Result<std::unique_ptr<MessageStore>> messages;
  if (!nats) {
    SqliteOptions so;
    so.path = db;
    so.duplicate_window = duplicate_window;
    messages = OpenSqliteMessageStore(so);
    if (!messages) return Errorf("store %s: %w", db, messages.error());
  } else {
    nats->log = log;
    nats->duplicate_window = duplicate_window;
    messages = OpenNatsMessageStore(*nats);
    if (!messages) return Errorf("store: %w", messages.error());
  }
  std::unique_ptr<ArchiveStore> archive;
  if (!no_archive) {
    // The archive follows the messages' backend; embedded, both open the same truvel.db. With
    // --no-archive the pointer stays null, and the server is given that null.
    auto a = nats ? OpenNatsArchiveStore(*nats) : OpenSqliteArchiveStore(db);
    if (!a) {
      if (nats) return Errorf("archive: %w", a.error());
      return Errorf("archive %s: %w", db, a.error());
    }
    archive = std::move(*a);
  }

  ServerOptions opts;
  opts.socket_path = socket;
  opts.env = env_name;
  opts.tenant = tenant;
  opts.trust_domain = trust_domain;
  opts.ack_wait = ack_wait;
  opts.duplicate_window = duplicate_window;
  opts.request_timeout = request_timeout;
  opts.max_payload = size_t(*max_payload);
  opts.log = log;
  // The server gets plain pointers and owns neither store, so both must outlive it.
  Server server(opts, messages->get(), archive.get());
  if (Error e = server.Start(); e) return e;
  log.Info("daemon started", {{"pid", int64_t(getpid())}, {"data", data}});
  env.ctx.Wait();
  log.Info("daemon stopping", {{"cause", env.ctx.Cause()}});
  // The server stops before the stores close, so that no request is still using them.
  server.Stop();
  (*messages)->Close();
  if (archive) archive->Close();
  return {};
}

Error RunVersion(const CommandEnv& env, const std::vector<std::string>& args) {
  FlagSet fs("truvel version");
  fs.SetOutput(env.err);
  bool json = false;
  fs.BoolVar(&json, "json", false, "print JSON");
  if (Error e = ParseFlags(fs, args, env.err); e) return e;
  if (!fs.Args().empty()) {
    return Usage(Sprintf("version: unexpected argument %q", fs.Args()[0]));
  }
  const version::Info& info = version::Get();
  return env.out->Write((json ? info.ToJson() : info.String("truvel")) + "\n");
}

// Returns 0 on success or help, 2 on a usage error, and otherwise 1 or the code an ExitStatus
// carries. Errors that commands return are printed here, so a command should not print the one it
// returns.
int Run(const std::vector<std::string>& args, const CommandEnv& env) {
  auto usage_error = [&](const std::string& msg) {
    // With standard error gone there is no one left to tell.
    (void)env.err->Write(Sprintf("truvel: %s\n\n%s", msg, kUsage));
    return 2;
  };
  if (args.empty()) return usage_error("a command is required");
  const std::string& cmd = args[0];
  if (cmd == "help" || cmd == "-h" || cmd == "--help" || cmd == "-help") {
    (void)env.out->Write(kUsage);  // nothing to say if stdout is gone
    return 0;
  }
  // Without the command's own name, which the flag sets would take for a positional argument.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  Error err;
  if (cmd == "daemon") {
    err = RunDaemon(env, rest);
  } else if (cmd == "send") {
    err = RunSend(env, rest);
  } else if (cmd == "events") {
    err = RunEvents(env, rest);
  } else if (cmd == "status") {
    err = RunStatus(env, rest);
  } else if (cmd == "version" || cmd == "--version") {
    err = RunVersion(env, rest);
  } else {
    return usage_error(Sprintf("unknown command %q", cmd));
  }
  if (!err) return 0;
  // ParseFlags has already written the flags' help by now, so nothing more is printed.
  if (Is(err, ErrHelp)) return 0;
  if (const UsageError* u = As<UsageError>(err)) {
    // An empty command means the error came from Usage(), or from ParseFlags without an output.
    // One that ParseFlags named gets the short form, such as "run `truvel daemon -h` for its
    // flags".
    if (u->command.empty()) return usage_error(u->msg);
    (void)env.err->Write(
        Sprintf("truvel: %s\nrun `%s -h` for its flags\n", u->msg, u->command));
    return 2;
  }
  int code = 1;
  // An error with an empty message prints nothing below, so a command can end with a status alone.
  if (const ExitStatus* x = As<ExitStatus>(err)) code = x->code;
  if (!err.message().empty()) {
    (void)env.err->Write(Sprintf("truvel: %s\n", err.message()));  // as above
  }
  return code;
}

int Main(int argc, char** argv) {
  // The process's one signal watch; should it fail to start, WatchSignals
  // tries again.
  auto watch = SignalWatch::Start();
  // A signal ends this context, which is what lets RunDaemon's Wait return and a following
  // `events` stop without an error.
  auto [ctx, stop] = WatchSignals(Context());
  FdWriter out(1), err(2);
  // Skips the program's name. With argc 0 there is none to skip, and the range stays empty instead
  // of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = Run(args, CommandEnv{&out, &err, ctx});
  stop();
  return code;
}

}  // namespace truvel::daemon
