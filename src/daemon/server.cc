#include "daemon/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/format.h"
#include "base/io.h"
#include "base/unix_socket.h"
#include "daemon/names.h"

namespace truvel::daemon {

namespace {

using daemonclient::Json;

constexpr Duration kAnswerTimeout = std::chrono::seconds(30);
// How long a connection accepted before a stop may still take to send its
// request line.
constexpr Duration kStopGrace = std::chrono::seconds(1);
// Quick requests (status, publish, ack, the archive) need few threads:
// each is answered in the time of a store call.
constexpr size_t kQuickThreads = 16;
constexpr size_t kQuickIdle = 2;
// Requests read whole and waiting for a worker; past either bound a caller
// is answered "unavailable" at once rather than held in memory.
constexpr size_t kQueuedRequests = 4096;
constexpr size_t kQueuedBytes = 256 << 20;

}  // namespace

Json Refuse(std::string_view code, std::string msg) {
  return daemonclient::ToJson(
      daemonclient::Response::Refuse(std::string(code), std::move(msg)));
}

namespace {

ServerOptions Normalized(ServerOptions o) {
  if (o.login.empty()) o.login = LoginName();
  if (o.tenant.empty()) o.tenant = o.login;
  if (o.machine.empty()) o.machine = HostName();
  if (o.max_payload == 0) o.max_payload = kDefaultMaxPayload;
  if (o.request_timeout <= Duration(0))
    o.request_timeout = std::chrono::seconds(5);
  return o;
}

}  // namespace

Server::Server(ServerOptions opts, MessageStore* messages,
               ArchiveStore* archive)
    : opts_(Normalized(std::move(opts))),
      limits_(Limits::For(opts_.max_payload)),
      messages_(messages),
      archive_(archive),
      log_(opts_.log),
      loop_(ConnLoop::Options{
          opts_.request_timeout, limits_.request,
          opts_.max_buffered ? opts_.max_buffered
                             : std::max<size_t>(64 << 20, 4 * limits_.request),
          opts_.log}),
      quick_("quick", kQuickThreads, kQuickIdle, opts_.log,
             std::chrono::seconds(10),
             WorkerPool::Bounds{
                 kQueuedRequests,
                 std::max<size_t>(kQueuedBytes, 2 * limits_.request)}),
      waits_(std::make_shared<WaitList>()) {
  auto [ctx, cancel] = WithCancel(Context());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

Server::~Server() { Stop(); }

std::string Server::userSpiffe() const {
  return Sprintf("spiffe://%s/user/%s", opts_.trust_domain, opts_.login);
}

std::string Server::seatSpiffe(std::string_view seat) const {
  return Sprintf("spiffe://%s/seat/%s", opts_.trust_domain, seat);
}

Error Server::Start() {
  const std::string& path = opts_.socket_path;
  // sun_path holds 108 bytes with the terminating zero.
  if (path.empty() || path.size() >= 108) {
    return Errorf("socket path %q: want 1 to 107 bytes", path);
  }
  std::string dir = Dir(path);
  // Every seat session gets a socket under the folder: a daemon that could
  // never make one would refuse every session, so refuse to start instead.
  std::string session_path =
      Join({dir, "sessions", "ss_" + std::string(24, '0') + ".sock"});
  if (session_path.size() >= 108) {
    return Errorf(
        "socket path %q: its session sockets (%s) would be longer than 107 "
        "bytes",
        path, session_path);
  }
  if (Error e = MkdirAll(dir, 0700); e) return e;
  auto di = Stat(dir);
  if (!di) return di.error();
  if (di->uid != geteuid()) {
    return Errorf("%s: owned by uid %d, not by you (uid %d); refusing it", dir,
                  di->uid, geteuid());
  }
  if (di->perm & 022) {
    return Errorf("%s: mode %04o lets others replace the socket (make it 0700)",
                  dir, di->perm & 0777);
  }
  if (auto li = Lstat(path); li) {
    if (li->type != FileType::kSocket) {
      return Errorf("%s: exists and is not a socket; refusing to replace it",
                    path);
    }
    auto probe = DialUnix(Context(), path, std::chrono::seconds(2));
    if (probe) return Errorf("%s: a daemon is already answering there", path);
    if (Error e = Remove(path); e && !IsNotExist(e)) return e;
    log_.Info("replacing a stale socket", {{"socket", path}});
  } else if (!IsNotExist(li.error())) {
    return li.error();
  }
  // Session sockets left by a daemon that was killed: no one serves them.
  // Those that answer belong to another daemon with its socket in this
  // folder, and stay.
  std::string sessions_dir = Join({dir, "sessions"});
  if (auto names = ListDir(sessions_dir); names) {
    for (const auto& name : *names) {
      std::string p = Join({sessions_dir, name});
      auto li = Lstat(p);
      if (!name.ends_with(".sock") || !li || li->type != FileType::kSocket) {
        continue;
      }
      auto probe = DialUnix(Context(), p, std::chrono::seconds(2));
      if (!probe && ErrnoOf(probe.error()) == ECONNREFUSED) {
        (void)Remove(p);  // left behind is only clutter, served by no one
      }
    }
  }
  auto lfd = ListenUnix(path);
  if (!lfd) return lfd.error();
  listen_fd_ = std::move(*lfd);
  if (Error e = Chmod(path, 0600); e) {
    listen_fd_.reset();
    (void)Remove(path);  // ours, and of no use now; the chmod error tells
    return e;
  }
  if (auto li = Lstat(path); li) listen_info_ = *li;
  if (Error e = loop_.Start(); e) {
    listen_fd_.reset();
    (void)Remove(path);  // ours, and of no use now
    return e;
  }
  Identity user{"", userSpiffe()};
  auto lid = loop_.AddListener(listen_fd_.get(), [this, user](Incoming in) {
    incoming(std::move(in), user);
  });
  if (!lid) {
    loop_.Stop();
    listen_fd_.reset();
    (void)Remove(path);
    return lid.error();
  }
  started_ = true;
  // Whatever the store is told of wakes the waits it can feed; the list
  // outlives the server in the watcher, closed and empty.
  messages_->SetWatcher(
      [w = waits_](std::string_view subject) { w->Notify(subject); });
  log_.Info("daemon listening", {{"socket", path},
                                 {"env", opts_.env},
                                 {"ack_wait", opts_.ack_wait},
                                 {"archive", archive_ != nullptr}});
  return {};
}

size_t Server::Threads() const { return 1 + quick_.Threads(); }

void Server::Stop() {
  std::call_once(stopped_, [this] {
    stop_();
    if (started_)
      log_.Info("stopped accepting", {{"socket", opts_.socket_path}});
    // A request already on its way on a connection accepted before the
    // stop is still answered; a silent caller is dropped.
    loop_.StopAccepting(kStopGrace);
    // Parked waits are answered with what they have; none parks from now.
    waits_->Close();
    if (started_) messages_->SetWatcher(nullptr);
    quick_.Stop();
    std::vector<std::shared_ptr<SeatSession>> open;
    {
      std::lock_guard lock(sessions_mu_);
      for (auto& [seat, s] : sessions_) open.push_back(s);
    }
    for (auto& s : open) endSession(s);
    loop_.Stop();
    if (started_) {
      // Remove the socket only if it is still the one we made.
      auto li = Lstat(opts_.socket_path);
      if (li && li->dev == listen_info_.dev && li->ino == listen_info_.ino) {
        if (Error e = Remove(opts_.socket_path); e && !IsNotExist(e)) {
          log_.Warn("socket not removed", {{"err", e}});
        }
      }
      log_.Info("daemon stopped", {{"socket", opts_.socket_path}});
    }
    listen_fd_.reset();
  });
}

Error Server::writeAnswer(int fd, const Json& answer) {
  return writeLine(fd, daemonclient::wire::Dump(answer));
}

Error Server::writeLine(int fd, std::string line) {
  line.push_back('\n');
  // Not the stop context: an answer in flight is still given at stop.
  return WriteAll(Context(), fd, line, SteadyClock::now() + kAnswerTimeout);
}

void Server::incoming(Incoming in, const Identity& who) {
  auto job = std::make_shared<Incoming>(std::move(in));
  size_t bytes = job->line.size();
  auto taken = quick_.Submit(
      [this, job, who] { serveRequest(std::move(*job), who); }, bytes);
  if (taken != WorkerPool::Submitted::kFull) return;
  // On the loop's thread: one try to tell the caller, never a wait.
  std::string line = daemonclient::wire::Dump(Refuse(
      daemonclient::kCodeUnavailable,
      "the daemon is busy: too many requests waiting; try again shortly"));
  line.push_back('\n');
  [[maybe_unused]] ssize_t n = send(job->conn.get(), line.data(), line.size(),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Server::serveRequest(Incoming in, const Identity& who) {
  UniqueFd conn = std::move(in.conn);
  if (in.kind == Incoming::Kind::kTooLong) {
    // Refused before it was read whole: nothing of it is kept.
    Error e = writeAnswer(
        conn.get(),
        Refuse(kCodeBadRequest,
               Sprintf("request: longer than %d bytes (the limit that a "
                       "--max-payload of %d bytes gives)",
                       int64_t(limits_.request), int64_t(limits_.payload))));
    if (!e) loop_.Linger(std::move(conn));
    return;
  }
  auto raw = daemonclient::wire::Parse(in.line);
  if (in.kind == Incoming::Kind::kTimedOut && (!raw || !raw->is_object())) {
    return;  // too slow to send a request: closed without a word
  }
  if (!raw || !raw->is_object()) {
    (void)writeAnswer(
        conn.get(),
        Refuse(kCodeBadRequest,
               raw ? std::string("request: not a JSON object")
                   : Sprintf("request: not JSON: %v", raw.error())));
    return;  // a peer that does not read its answer is no concern of ours
  }
  daemonclient::Request req;
  Error e = daemonclient::FromJson(*raw, req);
  // Archive turns' meta passes through as the exact text it came as.
  if (!e) e = daemonclient::KeepRaw(in.line, req);
  if (e) {
    (void)writeAnswer(conn.get(),
                      Refuse(kCodeBadRequest, Sprintf("request: %v", e)));
    return;
  }
  if (req.Op == daemonclient::kOpSession) {
    serveSession(std::move(conn),
                 req.Session.value_or(daemonclient::SessionRequest{}), in.pid,
                 who);
    return;
  }
  if (!waits(req)) {
    Json answer = handle(req, who, conn.get());
    if (!answer.is_null()) (void)writeAnswer(conn.get(), answer);
    return;
  }
  std::shared_ptr<Wait> w;
  Json refused =
      req.Op == daemonclient::kOpPull
          ? opPull(req.Pull.value_or(daemonclient::PullRequest{}), who, w)
          : opStreamRead(*raw, who, w);
  if (!w) {
    (void)writeAnswer(conn.get(), refused);
    return;
  }
  w->conn = std::move(conn);
  runWait(std::move(w));
}

}  // namespace truvel::daemon
