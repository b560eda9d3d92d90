// Seat sessions: one live session per seat, held by its connection, with a
// socket of its own that speaks for the seat while the session lives.
#include <array>
#include <system_error>

#include "base/format.h"
#include "base/io.h"
#include "base/unix_socket.h"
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
  std::string info_json;  // info as status writes it, made once
  UniqueFd listen;
  FileInfo listen_info{};
  uint64_t listener = 0;  // in the loop; 0 when not (yet) there
  uint64_t held = 0;      // the session's connection, in the loop
  Context ctx;
  CancelFunc cancel;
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

namespace {

dc::NATSInfo SeatNATS(const NetworkInfo& net) {
  return dc::NATSInfo{net.url, net.connected, net.last_error};
}

}  // namespace

std::string Server::sessionsJson(const NetworkInfo& net) {
  // An embedded store never changes, so its sessions' records are the
  // ones made at the start; a NATS link comes and goes.
  bool fixed = net.network == NetworkInfo{}.network;
  std::lock_guard lock(sessions_mu_);
  std::string out = "[";
  for (const auto& [seat, s] : sessions_) {
    if (!s->ready) continue;
    if (out.size() > 1) out.push_back(',');
    if (fixed) {
      out += s->info_json;
      continue;
    }
    dc::SessionInfo info = s->info;
    info.SeatNATS = SeatNATS(net);
    out += dc::wire::Dump(dc::ToJson(info));
  }
  out.push_back(']');
  return out;
}

void Server::serveSession(UniqueFd conn, const dc::SessionRequest& req,
                          pid_t pid, const Identity& who) {
  auto refuse = [&](std::string_view code, std::string msg) {
    // The caller is told if it still listens; either way it is done.
    (void)writeAnswer(conn.get(), Refuse(code, std::move(msg)));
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
  if (stop_ctx_.Done()) {
    return refuse(dc::kCodeUnavailable, "session: the daemon is stopping");
  }
  // A message whose delivery outlives the duplicate window could be
  // answered twice: its answer's id would be forgotten when it came back.
  Duration ack_wait = req.AckWait > Duration(0) ? req.AckWait : opts_.ack_wait;
  if (opts_.duplicate_window > Duration(0) &&
      ack_wait > opts_.duplicate_window) {
    return refuse(
        kCodeBadRequest,
        Sprintf("ack_wait %s exceeds the daemon's duplicate window %s",
                ShortDuration(ack_wait),
                ShortDuration(opts_.duplicate_window)));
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
                       inboxSubject(req.Seat), ack_wait});
  }
  if (err) {
    if (s->listen) (void)Remove(path);  // ours, unused
    unreserve();
    log_.Error("session not opened", {{"seat", req.Seat}, {"err", err}});
    return refuse(dc::kCodeUnavailable, Sprintf("session: %v", err));
  }

  dc::SessionInfo& info = s->info;
  info.ID = id;
  info.Scope = req.Scope;
  info.Tenant = opts_.tenant;
  info.Name = req.Name;
  info.Pid = pid;
  info.SPIFFEID = seatSpiffe(req.Seat);
  info.Socket = path;
  info.Started = SystemClock().Now();
  info.Seat = req.Seat;
  info.Env = opts_.env;
  info.Inbox = inboxSubject(req.Seat);
  info.SeatNATS = SeatNATS(messages_->Network());
  auto [ctx, cancel] = WithCancel(stop_ctx_);
  s->ctx = ctx;
  s->cancel = cancel;
  Identity seat_who{s->seat, seatSpiffe(s->seat)};
  auto lid = loop_.AddListener(s->listen.get(), [this, seat_who](Incoming in) {
    incoming(std::move(in), seat_who);
  });
  if (!lid) {
    s->listen.reset();
    (void)Remove(path);  // ours, unused
    unreserve();
    log_.Error("session not opened",
               {{"seat", req.Seat}, {"err", lid.error()}});
    return refuse(dc::kCodeUnavailable, Sprintf("session: %v", lid.error()));
  }
  s->listener = *lid;
  // A status lists every session: each is written once, not per status.
  std::string info_json = dc::wire::Dump(dc::ToJson(info));
  {
    std::lock_guard lock(sessions_mu_);
    s->info_json = std::move(info_json);
    s->ready = true;  // a pull sent right after the answer finds it
  }

  dc::Response r;
  r.OK = true;
  r.Session = info;
  if (Error e = writeAnswer(conn.get(), dc::ToJson(r)); e) {
    endSession(s);
    return;
  }
  // The session lives while the connection does; the loop holds it and
  // drops whatever the peer sends on it, which is not a request.
  std::weak_ptr<SeatSession> weak = s;
  auto held = loop_.Hold(std::move(conn), [this, weak] {
    if (auto live = weak.lock()) endSession(live);
  });
  if (!held) {
    endSession(s);
    return;
  }
  {
    std::lock_guard lock(sessions_mu_);
    s->held = *held;
  }
  log_.Info("session opened",
            {{"seat", req.Seat}, {"session", id}, {"pid", int64_t(pid)}});
}

void Server::endSession(const std::shared_ptr<SeatSession>& s) {
  uint64_t held = 0;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(s->seat);
    if (it == sessions_.end() || it->second != s) return;  // ended already
    sessions_.erase(it);
    held = s->held;
  }
  s->cancel();
  // Its parked pull answers that the session has gone.
  waits_->Notify(inboxSubject(s->seat));
  if (s->listener) loop_.RemoveListener(s->listener);
  // Closing it is how the peer learns that the session ended.
  if (held) loop_.Release(held);
  auto li = Lstat(s->info.Socket);
  if (li && li->dev == s->listen_info.dev && li->ino == s->listen_info.ino) {
    if (Error e = Remove(s->info.Socket); e && !IsNotExist(e)) {
      log_.Warn("session socket not removed", {{"err", e}});
    }
  }
  s->listen.reset();
  log_.Info("session closed", {{"seat", s->seat}, {"session", s->info.ID}});
}

}  // namespace truvel::daemon
