#include "daemon/main.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/log.h"
#include "base/signal_watch.h"
#include "daemon/commands.h"
#include "daemon/server.h"
#include "daemon/store.h"
#include "daemonclient/socket.h"

namespace truvel::daemon {

namespace {

constexpr std::string_view kUsage =
    R"(truvel: the local daemon that truvel-runtime talks to, and its client commands.

It keeps the seats' inboxes, answers and status in an embedded store and answers the daemon socket
protocol on a Unix socket that only its user may reach. send, events and status are small clients of
that socket.

Usage:
  truvel daemon [--socket PATH] [--data DIR] [--env NAME] [--tenant NAME] [--trust-domain DOMAIN]
                [--ack-wait D] [--no-archive] [--log-level L]
  truvel send SEAT [--env E] [--thread ID] [--resume ID] [--env-id ID] [--url URL] [--msg-id ID]
                   [--wait D] [--json] [--socket PATH] TEXT...
  truvel events [--subject FILTER] [--after SEQ] [--follow] [--json] [--socket PATH]
  truvel status [--json] [--socket PATH]

Exit status: 0, 1 on an error, 2 on usage; send --wait ends with 3 when the seat answered blocked.
)";

}  // namespace

Error Usage(std::string msg) {
  std::string text = msg;
  return Error::Typed(UsageError{std::move(msg)}, std::move(text));
}

Error ParseFlags(FlagSet& fs, const std::vector<std::string>& args) {
  Error e = fs.Parse(args);
  if (!e || Is(e, ErrHelp)) return e;
  return Usage(e.message());
}

std::string DefaultSocketPath() { return daemonclient::DefaultSocket(); }

std::string DefaultDataDir() {
  std::string state = Getenv("XDG_STATE_HOME");
  if (IsAbs(state)) return Join({state, "truvel", "daemon"});
  auto home = HomeDir();
  return Join(
      {home ? *home : std::string("."), ".local", "state", "truvel", "daemon"});
}

Error RunDaemon(const CommandEnv& env, const std::vector<std::string>& args) {
  FlagSet fs("daemon");
  fs.SetOutput(env.err);
  std::string socket, data, env_name, tenant, trust_domain, level_text;
  Duration ack_wait{};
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
  fs.BoolVar(&no_archive, "no-archive", false,
             "keep no sessions archive (sessions_put and sessions_get are "
             "refused)");
  fs.StringVar(&level_text, "log-level", "info",
               "the lowest `level` logged: debug, info, warn or error");
  if (Error e = ParseFlags(fs, args); e) return e;
  if (!fs.Args().empty()) {
    return Usage(Sprintf("daemon: unexpected argument %q", fs.Args()[0]));
  }
  auto level = ParseLevel(level_text);
  if (!level) return Usage(level.error().message());
  if (ack_wait <= Duration(0)) {
    return Usage(Sprintf("ack wait %s: want a positive duration",
                         FormatDuration(ack_wait)));
  }
  if (env_name.empty() ||
      env_name.find_first_of(".*> \t") != std::string::npos) {
    return Usage(
        Sprintf("env %q: want a name without dots, spaces or "
                "wildcards",
                env_name));
  }
  Logger log(env.err, *level);

  if (Error e = MkdirAll(data, 0700); e) return e;
  if (Error e = Chmod(data, 0700); e) return e;
  // One daemon per database: a second one would hand out the same
  // sequences. The lock goes with the process, also on kill -9.
  std::string lock_path = Join({data, "daemon.lock"});
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return PathError("open", lock_path, errno);
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Errorf("%s: another truvel daemon uses this data folder", data);
    }
    return PathError("flock", lock_path, errno);
  }
  std::string db = Join({data, "truvel.db"});
  SqliteOptions so;
  so.path = db;
  auto messages = OpenSqliteMessageStore(so);
  if (!messages) return Errorf("store %s: %w", db, messages.error());
  std::unique_ptr<ArchiveStore> archive;
  if (!no_archive) {
    auto a = OpenSqliteArchiveStore(db);
    if (!a) return Errorf("archive %s: %w", db, a.error());
    archive = std::move(*a);
  }

  ServerOptions opts;
  opts.socket_path = socket;
  opts.env = env_name;
  opts.tenant = tenant;
  opts.trust_domain = trust_domain;
  opts.ack_wait = ack_wait;
  opts.log = log;
  Server server(opts, messages->get(), archive.get());
  if (Error e = server.Start(); e) return e;
  log.Info("daemon started", {{"pid", int64_t(getpid())}, {"data", data}});
  env.ctx.Wait();
  log.Info("daemon stopping", {{"cause", env.ctx.Cause()}});
  server.Stop();
  (*messages)->Close();
  if (archive) archive->Close();
  return {};
}

int Run(const std::vector<std::string>& args, const CommandEnv& env) {
  auto usage_error = [&](const std::string& msg) {
    env.err->Write(Sprintf("truvel: %s\n\n%s", msg, kUsage));
    return 2;
  };
  if (args.empty()) return usage_error("a command is required");
  const std::string& cmd = args[0];
  if (cmd == "help" || cmd == "-h" || cmd == "--help" || cmd == "-help") {
    env.out->Write(kUsage);
    return 0;
  }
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
  } else {
    return usage_error(Sprintf("unknown command %q", cmd));
  }
  if (!err) return 0;
  if (Is(err, ErrHelp)) return 0;
  if (const UsageError* u = As<UsageError>(err)) return usage_error(u->msg);
  int code = 1;
  if (const ExitStatus* x = As<ExitStatus>(err)) code = x->code;
  if (!err.message().empty()) {
    env.err->Write(Sprintf("truvel: %s\n", err.message()));
  }
  return code;
}

int Main(int argc, char** argv) {
  // The process's one signal watch; should it fail to start, WatchSignals
  // tries again.
  auto watch = SignalWatch::Start();
  auto [ctx, stop] = WatchSignals(Context());
  FdWriter out(1), err(2);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = Run(args, CommandEnv{&out, &err, ctx});
  stop();
  return code;
}

}  // namespace truvel::daemon
