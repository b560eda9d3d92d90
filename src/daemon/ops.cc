// The one-shot operations: status, publish, pull, ack, the archive, and our
// stream_read.
#include <unistd.h>

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "config/manifest.h"
#include "daemon/names.h"
#include "daemon/server.h"
#include "daemonclient/names.h"
#include "version/version.h"

namespace truvel::daemon {

namespace dc = daemonclient;
using dc::Json;

namespace {

constexpr int64_t kMaxBatch = 256;
constexpr int64_t kMaxPage = 10000;
constexpr size_t kMaxTurns = 100;

Json Ok(dc::Response r) {
  r.OK = true;
  return dc::ToJson(r);
}

// A subject to publish to: dot-separated non-empty tokens without white
// space or wildcards.
bool ValidSubject(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == '.') {
      std::string_view tok = s.substr(start, i - start);
      if (tok.empty() || tok == "*" || tok == ">") return false;
      start = i + 1;
      continue;
    }
    unsigned char c = s[i];
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// A filter to read with: like a subject, '*' tokens anywhere, '>' last.
bool ValidFilter(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == '.') {
      std::string_view tok = s.substr(start, i - start);
      if (tok.empty() || (tok == ">" && i != s.size())) return false;
      start = i + 1;
      continue;
    }
    unsigned char c = s[i];
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

std::string HeaderValue(const Header& h, std::string_view name) {
  dc::Event e;
  e.Header = h;
  return e.HeaderValue(name);
}

// The archive session a request names: its session id, else the thread
// session of its env id and thread id.
Result<std::string> ArchiveID(std::string_view op, const std::string& id,
                              const std::string& env_id,
                              const std::string& thread_id) {
  if (!id.empty()) {
    if (!dc::ValidArchiveID(id)) {
      return Fail(
          Errorf("%s: sessionId %q: want 8 to 128 letters, digits, "
                 "'_' or '-'",
                 op, id));
    }
    return id;
  }
  if (env_id.empty() || thread_id.empty()) {
    return Fail(
        Errorf("%s: a sessionId, or an envId and a threadId, is required", op));
  }
  return dc::ThreadSessionID(env_id, thread_id);
}

}  // namespace

dc::Event ToEvent(const StoredMessage& m) {
  dc::Event e;
  e.Subject = m.msg.subject;
  e.Header = m.msg.header;
  e.Data = m.msg.data;
  e.Time = m.msg.time;
  e.Stream = m.stream;
  e.Seq = m.seq;
  if (!m.msg.sender.empty())
    e.Sender = dc::Sender{m.msg.sender, m.msg.verified};
  return e;
}

bool Server::waits(const dc::Request& req) {
  return req.Op == dc::kOpPull || req.Op == "stream_read";
}

Json Server::handle(const dc::Request& req, const Identity& who, int fd) {
  const std::string& op = req.Op;
  if (op == dc::kOpStatus) {
    (void)writeLine(fd, opStatus());  // a caller gone is no concern
    return Json();
  }
  if (op == dc::kOpPublish) {
    return opPublish(req.Publish.value_or(dc::PublishRequest{}), who);
  }
  if (op == dc::kOpAck) return opAck(req.Ack.value_or(dc::AckRequest{}), who);
  if (op == dc::kOpSessionsPut) {
    return opSessionsPut(req.SessionsPut.value_or(dc::SessionsPutRequest{}),
                         who);
  }
  if (op == dc::kOpSessionsGet) {
    return opSessionsGet(req.SessionsGet.value_or(dc::SessionsGetRequest{}),
                         who);
  }
  return Refuse(kCodeBadRequest, Sprintf("unknown op %q", op));
}

std::string Server::opStatus() {
  dc::Status st;
  st.Version = version::Get().Version;
  st.Pid = getpid();
  NetworkInfo net = messages_->Network();
  st.Network = net.network;
  st.Tenant = opts_.tenant;
  st.Person = opts_.login;
  st.Machine = opts_.machine;
  st.NATS = dc::NATSInfo{net.url, net.connected, net.last_error};
  // What a caller most needs to know: the store is out of reach, so
  // whatever touches it answers "unavailable" until the link is back.
  if (!net.connected) {
    st.LastError =
        net.last_error.empty()
            ? Sprintf("nats: not connected to %s", net.url)
            : Sprintf("nats: not connected to %s: %s", net.url, net.last_error);
  }
  dc::Response r;
  r.Status = std::move(st);
  Json j = Ok(std::move(r));
  // Ours: the client commands address subjects with it.
  j["status"]["env"] = opts_.env;
  std::string text = dc::wire::Dump(j);
  // A string value cannot hold this unescaped, so it is the key itself.
  constexpr std::string_view kEmpty = "\"sessions\":[]";
  if (size_t at = text.find(kEmpty); at != std::string::npos) {
    text.replace(at + kEmpty.size() - 2, 2, sessionsJson(net));
  }
  return text;
}

Json Server::opPublish(const dc::PublishRequest& p, const Identity& who) {
  if (!ValidSubject(p.Subject)) {
    return Refuse(kCodeBadRequest,
                  p.Subject.empty()
                      ? std::string("publish: a subject is required")
                      : Sprintf("publish: invalid subject %q", p.Subject));
  }
  // A seat speaks on its own subjects, and writes to other seats' inboxes;
  // it never speaks as another seat.
  if (!who.seat.empty()) {
    std::string own = dc::Subject(opts_.env, who.seat, "");
    bool mine = p.Subject.starts_with(own) && p.Subject.size() > own.size();
    std::string_view rest = std::string_view(p.Subject);
    std::string prefix = "seats." + opts_.env + ".";
    bool inbox = false;
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      size_t dot = rest.find('.');
      inbox = dot != std::string_view::npos && rest.substr(dot) == ".inbox";
    }
    if (!mine && !inbox) {
      return Refuse(dc::kCodeDenied,
                    Sprintf("publish: subject %q: the session socket of seat "
                            "%q publishes on seats.%s.%s.* and on other seats' "
                            "inboxes only",
                            p.Subject, who.seat, opts_.env, who.seat));
    }
  }
  if (p.Subject.size() > limits_.subject) {
    return Refuse(kCodeBadRequest,
                  Sprintf("publish: subject of %d bytes: the limit is %d",
                          int64_t(p.Subject.size()), int64_t(limits_.subject)));
  }
  if (p.Data.size() > limits_.payload) {
    return Refuse(kCodeBadRequest,
                  Sprintf("publish: data of %d bytes is over the limit of %d "
                          "bytes (--max-payload)",
                          int64_t(p.Data.size()), int64_t(limits_.payload)));
  }
  // Measured as an answer will carry it, escapes and all.
  if (size_t h = dc::wire::Dump(dc::wire::HeaderJson(p.Header)).size();
      h > limits_.header) {
    return Refuse(kCodeBadRequest,
                  Sprintf("publish: header of %d bytes (as JSON) is over the "
                          "limit of %d bytes",
                          int64_t(h), int64_t(limits_.header)));
  }
  dc::Response r;
  if (!messages_->Captures(p.Subject)) {
    if (p.Persist) {
      return Refuse(dc::kCodeNoStream,
                    Sprintf("no stream holds subject %q", p.Subject));
    }
    // A plain publish: nobody on this machine subscribes outside the
    // stream, so it is done once accepted.
    r.Published = dc::Published{p.Subject, "", 0};
    return Ok(std::move(r));
  }
  Message m;
  m.subject = p.Subject;
  m.header = p.Header;
  m.data = p.Data;
  m.sender = who.spiffe_id;
  m.verified = true;
  // The runtime that holds a seat's session publishes the seat's answers
  // and status here, naming the seat: only our own uid reaches this socket,
  // and it is that uid which opened the session, so the message speaks for
  // the seat. Only on the seat's own subjects, and only while its session
  // is open; session sockets keep their own identity (checked above).
  if (who.seat.empty() && config::ValidSeat(p.Seat)) {
    std::string own = dc::Subject(opts_.env, p.Seat, "");
    if (p.Subject.starts_with(own) && p.Subject.size() > own.size() &&
        sessionContext(p.Seat)) {
      m.sender = seatSpiffe(p.Seat);
    }
  }
  auto ack = messages_->Publish(m, HeaderValue(p.Header, "Nats-Msg-Id"));
  if (!ack) {
    log_.Error("publish failed",
               {{"subject", p.Subject}, {"err", ack.error()}});
    return Refuse(dc::kCodeUnavailable, Sprintf("publish: %v", ack.error()));
  }
  r.Published = dc::Published{p.Subject, ack->stream, ack->seq};
  Json j = Ok(std::move(r));
  // Ours: the duplicate window swallowed it, the seq is the first one's.
  if (ack->duplicate) j["published"]["duplicate"] = true;
  return j;
}

Json Server::opPull(const dc::PullRequest& p, const Identity& who,
                    std::shared_ptr<Wait>& w) {
  std::string seat = p.Seat;
  if (!who.seat.empty()) {
    if (seat.empty()) seat = who.seat;
    if (seat != who.seat) {
      return Refuse(dc::kCodeDenied,
                    Sprintf("pull: this session socket speaks for seat %q only",
                            who.seat));
    }
  }
  // No seat named is no seat with an open session.
  if (!sessionContext(seat))
    return Refuse(dc::kCodeNoSeat, "no open seat session");
  w = std::make_shared<Wait>();
  w->pull = true;
  w->seat = seat;
  w->consumer = consumerName(seat);
  w->filter = inboxSubject(seat);
  w->batch = size_t(std::clamp<int64_t>(p.Batch, 1, kMaxBatch));
  w->until = SaturatingAdd(SteadyClock::now(), std::max(p.Wait, Duration(0)));
  log_.Debug("pull waiting", {{"seat", seat}, {"wait", p.Wait}});
  return Json();
}

Json Server::opAck(const dc::AckRequest& a, const Identity& who) {
  if (a.ID.empty())
    return Refuse(kCodeBadRequest, "ack: an ack id is required");
  AckKind kind;
  if (a.Kind.empty() || a.Kind == dc::kAck) {
    kind = AckKind::kAck;
  } else if (a.Kind == dc::kNak) {
    kind = AckKind::kNak;
  } else if (a.Kind == dc::kProgress) {
    kind = AckKind::kProgress;
  } else {
    return Refuse(kCodeBadRequest,
                  Sprintf("ack: kind %q: want ack, nak or progress", a.Kind));
  }
  // A session socket settles its own seat's deliveries only.
  std::string only = who.seat.empty() ? "" : consumerName(who.seat);
  if (Error e = messages_->Ack(a.ID, kind, only); e) {
    if (Is(e, ErrNoMessage)) {
      return Refuse(
          dc::kCodeNoMessage,
          Sprintf("ack id %q is unknown, settled or past its wait", a.ID));
    }
    return Refuse(dc::kCodeUnavailable, Sprintf("ack: %v", e));
  }
  return Ok(dc::Response{});
}

Json Server::opSessionsPut(const dc::SessionsPutRequest& p,
                           const Identity& who) {
  if (!archive_) {
    return Refuse(dc::kCodeSessionsUnconfigured,
                  "sessions_put: the daemon keeps no archive (--no-archive)");
  }
  if (p.Turns.empty() || p.Turns.size() > kMaxTurns) {
    return Refuse(kCodeBadRequest, "sessions_put: 1 to 100 turns");
  }
  std::string seat = !p.ForSeat.empty() ? p.ForSeat
                     : !p.Seat.empty()  ? p.Seat
                                        : who.seat;
  if (!who.seat.empty() && seat != who.seat) {
    return Refuse(
        dc::kCodeDenied,
        Sprintf("sessions_put: this session socket speaks for seat %q only",
                who.seat));
  }
  if (!config::ValidSeat(seat)) {
    return Refuse(kCodeBadRequest,
                  seat.empty()
                      ? std::string("sessions_put: a seat is required")
                      : Sprintf("sessions_put: invalid seat %q", seat));
  }
  auto id = ArchiveID("sessions_put", p.SessionID, p.EnvID, p.ThreadID);
  if (!id) return Refuse(kCodeBadRequest, id.error().message());
  // Each turn must fit a page of sessions_get as that answer writes it.
  for (const auto& t : p.Turns) {
    size_t size = dc::wire::Dump(dc::ToJson(t)).size();
    if (size > limits_.request) {
      return Refuse(kCodeBadRequest,
                    Sprintf("sessions_put: turn %d takes %d bytes as JSON; the "
                            "limit is %d",
                            t.Seq, int64_t(size), int64_t(limits_.request)));
    }
  }
  std::vector<ArchiveTurn> turns;
  turns.reserve(p.Turns.size());
  for (const auto& t : p.Turns) {
    turns.push_back(ArchiveTurn{t.Seq, t.At, t.Role, t.Body,
                                dc::wire::RawEmpty(t.Meta) ? std::string()
                                : IsRawJson(t.Meta)        ? RawText(t.Meta)
                                                    : dc::wire::Dump(t.Meta)});
  }
  auto res = archive_->Put(*id, seat, opts_.machine + "/" + seat, turns,
                           SystemClock().Now());
  if (!res) {
    if (Is(res.error(), ErrSessionTaken)) {
      return Refuse(dc::kCodeSessionTaken,
                    Sprintf("archive session %s belongs to another seat", *id));
    }
    if (Is(res.error(), ErrTurnConflict)) {
      return Refuse(
          dc::kCodeTurnConflict,
          Sprintf("archive session %s holds other turns at these seqs", *id));
    }
    log_.Error("archive write failed",
               {{"session", *id}, {"err", res.error()}});
    return Refuse(dc::kCodeUnavailable,
                  Sprintf("sessions_put: %v", res.error()));
  }
  dc::Response r;
  r.Archived = dc::Archived{*id, res->inserted, res->duplicates};
  return Ok(std::move(r));
}

Json Server::opSessionsGet(const dc::SessionsGetRequest& g,
                           const Identity& who) {
  if (!archive_) {
    return Refuse(dc::kCodeSessionsUnconfigured,
                  "sessions_get: the daemon keeps no archive (--no-archive)");
  }
  // Any session id may be asked for: one of a form never stored is as
  // unknown as any other.
  Result<std::string> id = g.SessionID;
  if (g.SessionID.empty()) {
    id = ArchiveID("sessions_get", "", g.EnvID, g.ThreadID);
    if (!id) return Refuse(kCodeBadRequest, id.error().message());
  }
  int64_t limit = g.Limit <= 0 ? 100 : std::min(g.Limit, kMaxPage);
  auto page = archive_->Get(*id, g.All, g.After, size_t(limit));
  // Another seat's conversations are not for a seat's own socket.
  if (page && !who.seat.empty() && page->session.seat != who.seat) {
    page = Fail(ErrNotFound);
  }
  if (!page) {
    if (Is(page.error(), ErrNotFound)) {
      return Refuse(dc::kCodeNotFound,
                    Sprintf("archive session %s not found", *id));
    }
    return Refuse(dc::kCodeUnavailable,
                  Sprintf("sessions_get: %v", page.error()));
  }
  dc::History h;
  h.Session = dc::ArchivedSession{page->session.id,
                                  opts_.env,
                                  page->session.seat,
                                  page->session.owner,
                                  page->session.started_at,
                                  page->session.last_at,
                                  ""};
  size_t bytes = 0;
  for (const auto& t : page->turns) {
    // A page is bounded in bytes too; "all" answers every turn.
    size_t size =
        dc::wire::Dump(dc::ToJson(dc::Turn{t.seq, t.at, t.role, t.body, {}}))
            .size() +
        t.meta.size();
    if (!g.All && !h.Turns.empty() && bytes + size > limits_.page) {
      page->has_next = true;
      page->next = h.Turns.back().Seq;
      break;
    }
    bytes += size;
    dc::Turn turn;
    turn.Seq = t.seq;
    turn.At = t.at;
    turn.Role = t.role;
    turn.Body = t.body;
    if (!t.meta.empty()) {
      if (auto m = RawJson(t.meta); m) turn.Meta = std::move(*m);
    }
    h.Turns.push_back(std::move(turn));
  }
  if (page->has_next) h.Next = page->next;
  dc::Response r;
  r.History = std::move(h);
  return Ok(std::move(r));
}

Json Server::opStreamRead(const Json& raw, const Identity& who,
                          std::shared_ptr<Wait>& w) {
  // The stream holds every seat's inbox; a seat's socket (which its
  // workers reach) must not show it them.
  if (!who.seat.empty()) {
    return Refuse(dc::kCodeDenied,
                  "stream_read: not on a seat's session socket");
  }
  std::string filter = ">";
  uint64_t after = 0;
  int64_t limit = 100;
  Duration wait{0};
  if (const Json* sr = dc::wire::Find(raw, "stream_read")) {
    if (!sr->is_object()) {
      return Refuse(kCodeBadRequest, "stream_read: not a JSON object");
    }
    Error e = dc::wire::Get(*sr, "subject", filter);
    if (!e) e = dc::wire::Get(*sr, "after", after);
    if (!e) e = dc::wire::Get(*sr, "limit", limit);
    if (!e) e = dc::wire::Get(*sr, "wait_ns", wait);
    if (e) return Refuse(kCodeBadRequest, Sprintf("stream_read: %v", e));
  }
  if (filter.empty()) filter = ">";
  if (!ValidFilter(filter)) {
    return Refuse(kCodeBadRequest,
                  Sprintf("stream_read: invalid subject filter %q", filter));
  }
  if (limit <= 0) limit = 100;
  limit = std::min(limit, kMaxPage);
  w = std::make_shared<Wait>();
  w->pull = false;
  w->filter = filter;
  w->batch = size_t(limit);
  w->after = after;
  w->until = SaturatingAdd(SteadyClock::now(), std::max(wait, Duration(0)));
  log_.Debug("stream_read waiting", {{"subject", filter}, {"wait", wait}});
  return Json();
}

}  // namespace truvel::daemon
