// Seat sessions: one live session per seat, held by its connection, with a
// socket of its own that speaks for the seat while the session lives.
#include <array>
#include <system_error>

#include "base/format.h"
#include "base/io.h"
#include "config/manifest.h"
#include "daemon/names.h"
#include "daemon/server.h"
#include "daemonclient/names.h"

namespace truvel::daemon {

namespace dc = daemonclient;

struct Server::SeatSession {
  std::string seat;
  bool ready = false;  // under sessions_mu_: info is filled in
  dc::SessionInfo info;
  UniqueFd listen;
  FileInfo listen_info{};
  Context ctx;
  CancelFunc cancel;
  std::thread acceptor;
};

std::string Server::consumerName(std::string_view seat) const {
  // The env is part of the name: the same seat in another env is another
  // inbox with its own delivery state.
  return Sprintf("%s/%s", opts_.env, seat);
}

std::string Server::inboxSubject(std::string_view seat) const {
  return dc::Subject(opts_.env, seat, "inbox");
}

std::optional<Context> Server::sessionContext(const std::string& seat) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(seat);
  if (it == sessions_.end() || !it->second->ready) return std::nullopt;
  return it->second->ctx;
}

std::vector<dc::SessionInfo> Server::sessionInfos() {
  std::lock_guard lock(sessions_mu_);
  std::vector<dc::SessionInfo> out;
  for (const auto& [seat, s] : sessions_) {
    if (s->ready) out.push_back(s->info);
  }
  return out;
}

void Server::serveSession(UniqueFd conn, const dc::SessionRequest& req,
                          const PeerCredentials& peer, const Identity& who) {
  auto refuse = [&](std::string_view code, std::string msg) {
    writeAnswer(conn.get(), Refuse(code, std::move(msg)));
  };
  if (!who.seat.empty()) {
    return refuse(dc::kCodeDenied,
                  "session: a session socket cannot open seat sessions");
  }
  if (req.Seat.empty() || req.Scope.empty()) {
    return refuse(kCodeBadRequest,
                  "session: a seat session needs a seat and a scope");
  }
  if (!config::ValidSeat(req.Seat)) {
    return refuse(kCodeBadRequest,
                  Sprintf("session: invalid seat %q (want 1 to 32 lower-case "
                          "letters, digits and inner dashes)",
                          req.Seat));
  }
  auto s = std::make_shared<SeatSession>();
  s->seat = req.Seat;
  {
    std::lock_guard lock(sessions_mu_);
    auto [it, added] = sessions_.try_emplace(req.Seat, s);
    if (!added) {
      return refuse(dc::kCodeSeatBusy,
                    Sprintf("seat %q has a live session already", req.Seat));
    }
  }
  auto unreserve = [&] {
    std::lock_guard lock(sessions_mu_);
    sessions_.erase(req.Seat);
  };

  std::string id = "ss_" + RandomHex(12);
  std::string dir = Join({Dir(opts_.socket_path), "sessions"});
  std::string path = Join({dir, id + ".sock"});
  Error err = MkdirAll(dir, 0700);
  if (!err) err = Chmod(dir, 0700);
  if (!err) {
    auto l = ListenUnix(path);
    if (l) {
      s->listen = std::move(*l);
      err = Chmod(path, 0600);
      if (auto li = Lstat(path); li) s->listen_info = *li;
    } else {
      err = l.error();
    }
  }
  if (!err) {
    err = messages_->AddConsumer(
        ConsumerConfig{consumerName(req.Seat), std::string(kSeatsStream),
                       inboxSubject(req.Seat), opts_.ack_wait});
  }
  if (err) {
    if (s->listen) Remove(path);
    unreserve();
    log_.Error("session not opened", {{"seat", req.Seat}, {"err", err}});
    return refuse(dc::kCodeUnavailable, Sprintf("session: %v", err));
  }

  dc::SessionInfo& info = s->info;
  info.ID = id;
  info.Scope = req.Scope;
  info.Tenant = opts_.tenant;
  info.Name = req.Name;
  info.Pid = peer.pid;
  info.SPIFFEID = seatSpiffe(req.Seat);
  info.Socket = path;
  info.Started = SystemClock().Now();
  info.Seat = req.Seat;
  info.Env = opts_.env;
  info.Inbox = inboxSubject(req.Seat);
  info.SeatNATS = dc::NATSInfo{"embedded", true, ""};
  auto [ctx, cancel] = WithCancel(stop_ctx_);
  s->ctx = ctx;
  s->cancel = cancel;
  try {
    s->acceptor = std::thread([this, s] {
      acceptLoop(s->listen.get(), Identity{s->seat, seatSpiffe(s->seat)},
                 s->ctx);
    });
  } catch (const std::system_error& e) {
    s->listen.reset();
    Remove(path);
    unreserve();
    log_.Error("session not opened", {{"seat", req.Seat}, {"err", e.what()}});
    return refuse(dc::kCodeUnavailable,
                  Sprintf("session: no thread for its socket: %s", e.what()));
  }
  {
    std::lock_guard lock(sessions_mu_);
    s->ready = true;
  }

  dc::Response r;
  r.OK = true;
  r.Session = info;
  if (Error e = writeAnswer(conn.get(), dc::ToJson(r)); e) {
    endSession(s);
    return;
  }
  log_.Info("session opened",
            {{"seat", req.Seat}, {"session", id}, {"pid", int64_t(peer.pid)}});

  // The session lives while the connection does; whatever the peer sends
  // on it is not a request and is dropped.
  std::array<char, 512> buf;
  for (;;) {
    auto n = ReadSome(stop_ctx_, conn.get(), buf);
    if (!n) break;
  }
  endSession(s);
  log_.Info("session closed", {{"seat", req.Seat}, {"session", id}});
}

void Server::endSession(const std::shared_ptr<SeatSession>& s) {
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(s->seat);
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  s->cancel();
  if (s->acceptor.joinable()) s->acceptor.join();
  auto li = Lstat(s->info.Socket);
  if (li && li->dev == s->listen_info.dev && li->ino == s->listen_info.ino) {
    Remove(s->info.Socket);
  }
  s->listen.reset();
}

}  // namespace truvel::daemon
