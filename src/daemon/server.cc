#include "daemon/server.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/format.h"
#include "base/io.h"
#include "daemon/names.h"
#include "daemon/request_reader.h"

namespace truvel::daemon {

namespace {

using daemonclient::Json;

// A request line may carry 100 archive turns of 256 KiB each.
constexpr size_t kMaxRequestLine = 64 << 20;
constexpr Duration kAnswerTimeout = std::chrono::seconds(30);
// How long a connection accepted before a stop may still take to send its
// request line.
constexpr Duration kStopGrace = std::chrono::seconds(1);

}  // namespace

Json Refuse(std::string_view code, std::string msg) {
  return daemonclient::ToJson(
      daemonclient::Response::Refuse(std::string(code), std::move(msg)));
}

Server::Server(ServerOptions opts, MessageStore* messages,
               ArchiveStore* archive)
    : opts_(std::move(opts)),
      messages_(messages),
      archive_(archive),
      log_(opts_.log) {
  if (opts_.login.empty()) opts_.login = LoginName();
  if (opts_.tenant.empty()) opts_.tenant = opts_.login;
  if (opts_.machine.empty()) opts_.machine = HostName();
  if (opts_.max_connections == 0) opts_.max_connections = 1;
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
      if (!probe && ErrnoOf(probe.error()) == ECONNREFUSED) Remove(p);
    }
  }
  auto lfd = ListenUnix(path);
  if (!lfd) return lfd.error();
  listen_fd_ = std::move(*lfd);
  if (Error e = Chmod(path, 0600); e) {
    listen_fd_.reset();
    Remove(path);
    return e;
  }
  if (auto li = Lstat(path); li) listen_info_ = *li;
  started_ = true;
  acceptor_ = std::thread([this] {
    acceptLoop(listen_fd_.get(), Identity{"", userSpiffe()}, stop_ctx_);
  });
  log_.Info("daemon listening", {{"socket", path},
                                 {"env", opts_.env},
                                 {"ack_wait", opts_.ack_wait},
                                 {"archive", archive_ != nullptr}});
  return {};
}

void Server::Stop() {
  std::call_once(stopped_, [this] {
    stop_();
    if (started_)
      log_.Info("stopped accepting", {{"socket", opts_.socket_path}});
    {
      std::lock_guard lock(workers_mu_);
      stopping_ = true;
    }
    workers_cv_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    // Connection threads end by themselves now: requests in flight are
    // answered, sessions see the stop and close their connections.
    for (;;) {
      std::list<Worker> batch;
      {
        std::lock_guard lock(workers_mu_);
        if (workers_.empty()) break;
        batch.swap(workers_);
      }
      for (auto& w : batch) w.thread.join();
    }
    if (started_) {
      // Remove the socket only if it is still the one we made.
      auto li = Lstat(opts_.socket_path);
      if (li && li->dev == listen_info_.dev && li->ino == listen_info_.ino) {
        Remove(opts_.socket_path);
      }
      log_.Info("daemon stopped", {{"socket", opts_.socket_path}});
    }
    listen_fd_.reset();
  });
}

void Server::acceptLoop(int listen_fd, Identity who, Context ctx) {
  for (;;) {
    auto c = Accept(ctx, listen_fd);
    if (!c) {
      if (ctx.Done()) return;
      log_.Warn("accept failed", {{"err", c.error()}});
      // Out of descriptors and the like: give the others time to finish.
      if (Sleep(ctx, std::chrono::milliseconds(100))) return;
      continue;
    }
    auto peer = PeerCred(c->get());
    if (!peer || peer->uid != geteuid()) {
      // Closed without an answer.
      log_.Warn("connection refused: not our user",
                {{"uid", peer ? int64_t(peer->uid) : int64_t(-1)}});
      continue;
    }
    log_.Debug("connection accepted",
               {{"pid", int64_t(peer->pid)}, {"seat", who.seat}});
    auto fd = std::make_shared<UniqueFd>(std::move(*c));
    if (!spawn(ctx, [this, fd, who] { serveConn(std::move(*fd), who); })) {
      return;
    }
  }
}

bool Server::spawn(const Context& ctx, std::function<void()> fn) {
  // A session's listener waiting here for a slot must give up when its
  // session ends: the session's own connection thread holds a slot and
  // waits for this listener to finish.
  auto woken = ctx.OnDone([this] {
    std::lock_guard l(workers_mu_);
    workers_cv_.notify_all();
  });
  std::unique_lock lock(workers_mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (active_ >= opts_.max_connections && !stopping_ && !ctx.Done()) {
    lock.unlock();  // never log under the lock
    log_.Warn("connections at the limit; waiting for a free slot",
              {{"limit", int64_t(opts_.max_connections)}});
    lock.lock();
  }
  workers_cv_.wait(lock, [&] {
    return stopping_ || ctx.Done() || active_ < opts_.max_connections;
  });
  if (stopping_ || ctx.Done()) return false;
  active_++;
  auto it = workers_.emplace(workers_.end());
  try {
    it->thread = std::thread([this, it, fn = std::move(fn)] {
      fn();
      {
        std::lock_guard l(workers_mu_);
        it->done = true;
        active_--;
      }
      workers_cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    // Out of threads: this connection is dropped (closed with `fn`), and
    // the listener pauses before it takes the next.
    workers_.erase(it);
    active_--;
    lock.unlock();
    log_.Error("connection dropped: no thread for it", {{"err", e.what()}});
    Sleep(ctx, std::chrono::milliseconds(100));
  }
  return true;
}

Error Server::writeAnswer(int fd, const Json& answer) {
  std::string line = daemonclient::wire::Dump(answer);
  line.push_back('\n');
  // Not the stop context: an answer in flight is still given at stop.
  return WriteAll(Context(), fd, line, SteadyClock::now() + kAnswerTimeout);
}

void Server::serveConn(UniqueFd conn, Identity who) {
  RequestReader reader(conn.get(), kMaxRequestLine);
  SteadyTime deadline = SteadyClock::now() + opts_.request_timeout;
  auto line = reader.Read(stop_ctx_, deadline);
  if (!line && stop_ctx_.Done() && !Is(line.error(), ErrEOF) &&
      !Is(line.error(), ErrLineTooLong)) {
    // Stopping: a request already sent on a connection accepted before the
    // stop is still answered; only a silent caller is dropped.
    line = reader.Read(Context(),
                       std::min(deadline, SteadyClock::now() + kStopGrace));
  }
  if (!line) {
    if (Is(line.error(), ErrLineTooLong)) {
      writeAnswer(conn.get(),
                  Refuse("bad_request", "request: the line is too long"));
    }
    return;  // hung up, too slow, or stopping: no request to answer
  }
  auto raw = daemonclient::wire::Parse(*line);
  if (!raw || !raw->is_object()) {
    writeAnswer(conn.get(),
                Refuse("bad_request",
                       raw ? std::string("request: not a JSON object")
                           : Sprintf("request: not JSON: %v", raw.error())));
    return;
  }
  daemonclient::Request req;
  Error e = daemonclient::FromJson(*raw, req);
  // Archive turns' meta passes through as the exact text it came as.
  if (!e) e = daemonclient::KeepRaw(*line, req);
  if (e) {
    writeAnswer(conn.get(), Refuse("bad_request", Sprintf("request: %v", e)));
    return;
  }
  if (req.Op == daemonclient::kOpSession) {
    auto peer = PeerCred(conn.get());
    serveSession(std::move(conn),
                 req.Session.value_or(daemonclient::SessionRequest{}),
                 peer ? *peer : PeerCredentials{}, who);
    return;
  }
  Json answer = handle(*raw, req, who, conn.get());
  if (!answer.is_null()) writeAnswer(conn.get(), answer);
}

}  // namespace truvel::daemon
