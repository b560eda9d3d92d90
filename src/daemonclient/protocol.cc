#include "daemonclient/protocol.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"

namespace truvel::daemonclient {
namespace {

using wire::Get;

void putStr(Json& j, const char* key, const std::string& v, bool omitEmpty) {
  if (omitEmpty && v.empty()) return;
  j[key] = v;
}

template <class N>
void putNum(Json& j, const char* key, N v, bool omitEmpty) {
  if (omitEmpty && v == 0) return;
  j[key] = v;
}

void putBool(Json& j, const char* key, bool v, bool omitEmpty) {
  if (omitEmpty && !v) return;
  j[key] = v;
}

void putTime(Json& j, const char* key, Time t) { j[key] = wire::FormatTime(t); }

void putBytes(Json& j, const char* key, const std::string& v, bool omitEmpty) {
  if (v.empty()) {
    if (!omitEmpty) j[key] = nullptr;
    return;
  }
  j[key] = wire::Base64Encode(v);
}

void putHeader(Json& j, const char* key, const Header& h) {
  if (h.empty()) return;
  j[key] = wire::HeaderJson(h);
}

template <class T>
void putList(Json& j, const char* key, const std::vector<T>& list,
             bool omitEmpty) {
  if (omitEmpty && list.empty()) return;
  Json a = Json::array();
  for (const T& v : list) a.push_back(ToJson(v));
  j[key] = std::move(a);
}

template <class T>
void putRecord(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = ToJson(*v);
}

// A nested record's fault, named as JsonReader::Fail names it.
truvel::Error nested(std::string_view key, truvel::Error err) {
  if (err.ok()) return err;
  return truvel::Errorf("field %q: %w", key, err);
}

template <class T>
truvel::Error getRecord(const Json& j, std::string_view key,
                        std::optional<T>& out) {
  const Json* v = wire::Find(j, key);
  if (!v) return {};
  T rec{};
  if (truvel::Error e = FromJson(*v, rec)) return nested(key, e);
  out = std::move(rec);
  return {};
}

template <class T>
truvel::Error getRecord(const Json& j, std::string_view key, T& out) {
  const Json* v = wire::Find(j, key);
  if (!v) return {};
  return nested(key, FromJson(*v, out));
}

template <class T>
truvel::Error getList(const Json& j, std::string_view key,
                      std::vector<T>& out) {
  const Json* v = wire::Find(j, key);
  if (!v) return {};
  if (!v->is_array()) return wire::TypeError(key, *v, "array");
  std::vector<T> list;
  list.reserve(v->size());
  for (const Json& item : *v) {
    T rec{};
    if (truvel::Error e = FromJson(item, rec)) return nested(key, e);
    list.push_back(std::move(rec));
  }
  out = std::move(list);
  return {};
}

// Runs the reads in order and stops at the first error.
template <class... E>
truvel::Error first(E&&... errs) {
  truvel::Error out;
  ((out = out ? out : truvel::Error(errs)), ...);
  return out;
}

}  // namespace

// Each FromJson evaluates its reads left to right through `first`; the
// reads are cheap, so reading on after an error costs nothing that matters.
#define TRUVEL_RECORD(j, name) \
  if (!(j).is_object()) return wire::NotObject(j, name)

Json ToJson(const SessionRequest& v) {
  Json j = Json::object();
  putStr(j, "scope", v.Scope, true);
  putStr(j, "tenant", v.Tenant, true);
  putStr(j, "name", v.Name, true);
  putNum(j, "pid", v.Pid, true);
  putStr(j, "seat", v.Seat, true);
  return j;
}

truvel::Error FromJson(const Json& j, SessionRequest& o) {
  TRUVEL_RECORD(j, "SessionRequest");
  return first(Get(j, "scope", o.Scope), Get(j, "tenant", o.Tenant),
               Get(j, "name", o.Name), Get(j, "pid", o.Pid),
               Get(j, "seat", o.Seat));
}

Json ToJson(const NATSInfo& v) {
  Json j = Json::object();
  putStr(j, "url", v.URL, false);
  putBool(j, "connected", v.Connected, false);
  putStr(j, "last_nats_error", v.LastNATSError, true);
  return j;
}

truvel::Error FromJson(const Json& j, NATSInfo& o) {
  TRUVEL_RECORD(j, "NATSInfo");
  return first(Get(j, "url", o.URL), Get(j, "connected", o.Connected),
               Get(j, "last_nats_error", o.LastNATSError));
}

Json ToJson(const SessionInfo& v) {
  Json j = Json::object();
  putStr(j, "id", v.ID, false);
  putStr(j, "scope", v.Scope, true);
  putStr(j, "tenant", v.Tenant, false);
  putStr(j, "name", v.Name, true);
  putNum(j, "pid", v.Pid, true);
  putStr(j, "spiffe_id", v.SPIFFEID, false);
  putStr(j, "socket", v.Socket, false);
  putTime(j, "started", v.Started);
  putStr(j, "seat", v.Seat, true);
  putStr(j, "env", v.Env, true);
  putStr(j, "inbox", v.Inbox, true);
  putRecord(j, "seat_nats", v.SeatNATS);
  return j;
}

truvel::Error FromJson(const Json& j, SessionInfo& o) {
  TRUVEL_RECORD(j, "SessionInfo");
  return first(Get(j, "id", o.ID), Get(j, "scope", o.Scope),
               Get(j, "tenant", o.Tenant), Get(j, "name", o.Name),
               Get(j, "pid", o.Pid), Get(j, "spiffe_id", o.SPIFFEID),
               Get(j, "socket", o.Socket), Get(j, "started", o.Started),
               Get(j, "seat", o.Seat), Get(j, "env", o.Env),
               Get(j, "inbox", o.Inbox), getRecord(j, "seat_nats", o.SeatNATS));
}

Json ToJson(const Status& v) {
  Json j = Json::object();
  putStr(j, "version", v.Version, false);
  putNum(j, "pid", v.Pid, false);
  putStr(j, "network", v.Network, false);
  putStr(j, "tenant", v.Tenant, false);
  putStr(j, "person", v.Person, true);
  putStr(j, "machine", v.Machine, true);
  putStr(j, "last_error", v.LastError, true);
  j["nats"] = ToJson(v.NATS);
  putList(j, "sessions", v.Sessions, false);
  return j;
}

truvel::Error FromJson(const Json& j, Status& o) {
  TRUVEL_RECORD(j, "Status");
  return first(Get(j, "version", o.Version), Get(j, "pid", o.Pid),
               Get(j, "network", o.Network), Get(j, "tenant", o.Tenant),
               Get(j, "person", o.Person), Get(j, "machine", o.Machine),
               Get(j, "last_error", o.LastError), getRecord(j, "nats", o.NATS),
               getList(j, "sessions", o.Sessions));
}

Json ToJson(const PublishRequest& v) {
  Json j = Json::object();
  putStr(j, "seat", v.Seat, true);
  putStr(j, "subject", v.Subject, true);
  putBytes(j, "data", v.Data, true);
  putHeader(j, "header", v.Header);
  putBool(j, "persist", v.Persist, true);
  putStr(j, "kind", v.Kind, true);
  putStr(j, "to", v.To, true);
  putStr(j, "text", v.Text, true);
  putStr(j, "envId", v.EnvID, true);
  putStr(j, "threadId", v.ThreadID, true);
  putStr(j, "url", v.URL, true);
  return j;
}

truvel::Error FromJson(const Json& j, PublishRequest& o) {
  TRUVEL_RECORD(j, "PublishRequest");
  return first(Get(j, "seat", o.Seat), Get(j, "subject", o.Subject),
               wire::GetBytes(j, "data", o.Data), Get(j, "header", o.Header),
               Get(j, "persist", o.Persist), Get(j, "kind", o.Kind),
               Get(j, "to", o.To), Get(j, "text", o.Text),
               Get(j, "envId", o.EnvID), Get(j, "threadId", o.ThreadID),
               Get(j, "url", o.URL));
}

Json ToJson(const Published& v) {
  Json j = Json::object();
  putStr(j, "subject", v.Subject, false);
  putStr(j, "stream", v.Stream, true);
  putNum(j, "seq", v.Seq, true);
  return j;
}

truvel::Error FromJson(const Json& j, Published& o) {
  TRUVEL_RECORD(j, "Published");
  return first(Get(j, "subject", o.Subject), Get(j, "stream", o.Stream),
               Get(j, "seq", o.Seq));
}

Json ToJson(const PullRequest& v) {
  Json j = Json::object();
  putStr(j, "seat", v.Seat, true);
  putStr(j, "stream", v.Stream, true);
  putStr(j, "consumer", v.Consumer, true);
  putStr(j, "filter", v.Filter, true);
  putNum(j, "batch", v.Batch, true);
  putNum(j, "wait_ns", int64_t(v.Wait.count()), true);
  return j;
}

truvel::Error FromJson(const Json& j, PullRequest& o) {
  TRUVEL_RECORD(j, "PullRequest");
  return first(Get(j, "seat", o.Seat), Get(j, "stream", o.Stream),
               Get(j, "consumer", o.Consumer), Get(j, "filter", o.Filter),
               Get(j, "batch", o.Batch), Get(j, "wait_ns", o.Wait));
}

Json ToJson(const Sender& v) {
  Json j = Json::object();
  putStr(j, "spiffe_id", v.SPIFFEID, false);
  putBool(j, "verified", v.Verified, false);
  return j;
}

truvel::Error FromJson(const Json& j, Sender& o) {
  TRUVEL_RECORD(j, "Sender");
  return first(Get(j, "spiffe_id", o.SPIFFEID), Get(j, "verified", o.Verified));
}

Json ToJson(const Event& v) {
  Json j = Json::object();
  putStr(j, "subject", v.Subject, false);
  putHeader(j, "header", v.Header);
  putBytes(j, "data", v.Data, false);
  putTime(j, "time", v.Time);
  putStr(j, "ack_id", v.AckID, true);
  putStr(j, "stream", v.Stream, true);
  putNum(j, "seq", v.Seq, true);
  putNum(j, "delivered", v.Delivered, true);
  putRecord(j, "sender", v.Sender);
  return j;
}

truvel::Error FromJson(const Json& j, Event& o) {
  TRUVEL_RECORD(j, "Event");
  return first(Get(j, "subject", o.Subject), Get(j, "header", o.Header),
               wire::GetBytes(j, "data", o.Data), Get(j, "time", o.Time),
               Get(j, "ack_id", o.AckID), Get(j, "stream", o.Stream),
               Get(j, "seq", o.Seq), Get(j, "delivered", o.Delivered),
               getRecord(j, "sender", o.Sender));
}

Json ToJson(const AckRequest& v) {
  Json j = Json::object();
  putStr(j, "id", v.ID, false);
  putStr(j, "kind", v.Kind, true);
  return j;
}

truvel::Error FromJson(const Json& j, AckRequest& o) {
  TRUVEL_RECORD(j, "AckRequest");
  return first(Get(j, "id", o.ID), Get(j, "kind", o.Kind));
}

Json ToJson(const Turn& v) {
  Json j = Json::object();
  putNum(j, "seq", v.Seq, false);
  putTime(j, "at", v.At);
  putStr(j, "role", v.Role, false);
  putStr(j, "body", v.Body, false);
  if (!wire::RawEmpty(v.Meta)) j["meta"] = v.Meta;
  return j;
}

truvel::Error FromJson(const Json& j, Turn& o) {
  TRUVEL_RECORD(j, "Turn");
  return first(Get(j, "seq", o.Seq), Get(j, "at", o.At), Get(j, "role", o.Role),
               Get(j, "body", o.Body), wire::GetRaw(j, "meta", o.Meta));
}

Json ToJson(const SessionsPutRequest& v) {
  Json j = Json::object();
  putStr(j, "seat", v.Seat, true);
  putStr(j, "forSeat", v.ForSeat, true);
  putStr(j, "sessionId", v.SessionID, true);
  putStr(j, "envId", v.EnvID, true);
  putStr(j, "threadId", v.ThreadID, true);
  putList(j, "turns", v.Turns, false);
  return j;
}

truvel::Error FromJson(const Json& j, SessionsPutRequest& o) {
  TRUVEL_RECORD(j, "SessionsPutRequest");
  return first(Get(j, "seat", o.Seat), Get(j, "forSeat", o.ForSeat),
               Get(j, "sessionId", o.SessionID), Get(j, "envId", o.EnvID),
               Get(j, "threadId", o.ThreadID), getList(j, "turns", o.Turns));
}

Json ToJson(const SessionsGetRequest& v) {
  Json j = Json::object();
  putStr(j, "seat", v.Seat, true);
  putStr(j, "sessionId", v.SessionID, true);
  putStr(j, "envId", v.EnvID, true);
  putStr(j, "threadId", v.ThreadID, true);
  if (v.After) j["after"] = *v.After;
  putNum(j, "limit", v.Limit, true);
  putBool(j, "all", v.All, true);
  return j;
}

truvel::Error FromJson(const Json& j, SessionsGetRequest& o) {
  TRUVEL_RECORD(j, "SessionsGetRequest");
  return first(Get(j, "seat", o.Seat), Get(j, "sessionId", o.SessionID),
               Get(j, "envId", o.EnvID), Get(j, "threadId", o.ThreadID),
               Get(j, "after", o.After), Get(j, "limit", o.Limit),
               Get(j, "all", o.All));
}

Json ToJson(const Archived& v) {
  Json j = Json::object();
  putStr(j, "sessionId", v.SessionID, false);
  putNum(j, "inserted", v.Inserted, false);
  putNum(j, "duplicates", v.Duplicates, false);
  return j;
}

truvel::Error FromJson(const Json& j, Archived& o) {
  TRUVEL_RECORD(j, "Archived");
  return first(Get(j, "sessionId", o.SessionID), Get(j, "inserted", o.Inserted),
               Get(j, "duplicates", o.Duplicates));
}

Json ToJson(const ArchivedSession& v) {
  Json j = Json::object();
  putStr(j, "id", v.ID, false);
  putStr(j, "env", v.Env, false);
  putStr(j, "seat", v.Seat, false);
  putStr(j, "owner", v.Owner, false);
  putTime(j, "startedAt", v.StartedAt);
  putTime(j, "lastAt", v.LastAt);
  putStr(j, "link", v.Link, true);
  return j;
}

truvel::Error FromJson(const Json& j, ArchivedSession& o) {
  TRUVEL_RECORD(j, "ArchivedSession");
  return first(Get(j, "id", o.ID), Get(j, "env", o.Env), Get(j, "seat", o.Seat),
               Get(j, "owner", o.Owner), Get(j, "startedAt", o.StartedAt),
               Get(j, "lastAt", o.LastAt), Get(j, "link", o.Link));
}

Json ToJson(const History& v) {
  Json j = Json::object();
  j["session"] = ToJson(v.Session);
  putList(j, "turns", v.Turns, false);
  if (v.Next) j["next"] = *v.Next;
  return j;
}

truvel::Error FromJson(const Json& j, History& o) {
  TRUVEL_RECORD(j, "History");
  return first(getRecord(j, "session", o.Session), getList(j, "turns", o.Turns),
               Get(j, "next", o.Next));
}

Json ToJson(const Request& v) {
  Json j = Json::object();
  putStr(j, "op", v.Op, false);
  putRecord(j, "session", v.Session);
  putRecord(j, "publish", v.Publish);
  putRecord(j, "pull", v.Pull);
  putRecord(j, "ack", v.Ack);
  putRecord(j, "sessions_put", v.SessionsPut);
  putRecord(j, "sessions_get", v.SessionsGet);
  return j;
}

truvel::Error FromJson(const Json& j, Request& o) {
  TRUVEL_RECORD(j, "Request");
  return first(Get(j, "op", o.Op), getRecord(j, "session", o.Session),
               getRecord(j, "publish", o.Publish), getRecord(j, "pull", o.Pull),
               getRecord(j, "ack", o.Ack),
               getRecord(j, "sessions_put", o.SessionsPut),
               getRecord(j, "sessions_get", o.SessionsGet));
}

Json ToJson(const Response& v) {
  Json j = Json::object();
  putBool(j, "ok", v.OK, false);
  putStr(j, "error", v.Error, true);
  putStr(j, "code", v.Code, true);
  putRecord(j, "status", v.Status);
  putRecord(j, "session", v.Session);
  putList(j, "events", v.Events, true);
  putRecord(j, "published", v.Published);
  putRecord(j, "archived", v.Archived);
  putRecord(j, "history", v.History);
  return j;
}

truvel::Error FromJson(const Json& j, Response& o) {
  TRUVEL_RECORD(j, "Response");
  return first(
      Get(j, "ok", o.OK), Get(j, "error", o.Error), Get(j, "code", o.Code),
      getRecord(j, "status", o.Status), getRecord(j, "session", o.Session),
      getList(j, "events", o.Events), getRecord(j, "published", o.Published),
      getRecord(j, "archived", o.Archived), getRecord(j, "history", o.History));
}

#undef TRUVEL_RECORD

namespace {

// Applies KeepRaw to each element of the list under `key`, matched to the
// records FromJson read from it.
template <class T>
truvel::Error keepRawList(std::string_view text, std::string_view key,
                          std::vector<T>& list) {
  if (list.empty()) return {};
  auto raw = wire::RawFind(text, key);
  if (!raw) return raw.error();
  if (!*raw) return {};
  auto elems = wire::RawElements(**raw);
  if (!elems) return elems.error();
  if (elems->size() != list.size()) return {};
  for (size_t i = 0; i < list.size(); i++) {
    if (truvel::Error e = KeepRaw((*elems)[i], list[i])) return e;
  }
  return {};
}

template <class T>
truvel::Error keepRawRecord(std::string_view text, std::string_view key,
                            std::optional<T>& rec) {
  if (!rec) return {};
  auto raw = wire::RawFind(text, key);
  if (!raw) return raw.error();
  if (!*raw) return {};
  return KeepRaw(**raw, *rec);
}

}  // namespace

truvel::Error KeepRaw(std::string_view text, Turn& v) {
  auto raw = wire::RawFind(text, "meta");
  if (!raw) return raw.error();
  if (!*raw) return {};
  // A null meta is kept too: the value is copied, whatever it is.
  auto meta = RawJson(**raw);
  if (!meta) return meta.error();
  v.Meta = std::move(*meta);
  return {};
}

truvel::Error KeepRaw(std::string_view text, SessionsPutRequest& v) {
  return keepRawList(text, "turns", v.Turns);
}

truvel::Error KeepRaw(std::string_view text, History& v) {
  return keepRawList(text, "turns", v.Turns);
}

truvel::Error KeepRaw(std::string_view text, Request& v) {
  return keepRawRecord(text, "sessions_put", v.SessionsPut);
}

truvel::Error KeepRaw(std::string_view text, Response& v) {
  return keepRawRecord(text, "history", v.History);
}

Response Response::Refuse(std::string code, std::string error) {
  Response r;
  r.OK = false;
  r.Code = std::move(code);
  r.Error = std::move(error);
  return r;
}

std::string Event::HeaderValue(std::string_view name) const {
  auto fold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  };
  for (const auto& [k, vals] : Header) {
    if (!vals.empty() && fold(k, name)) return vals.front();
  }
  return "";
}

std::string Event::MsgID() const {
  std::string id = HeaderValue("Nats-Msg-Id");
  if (!id.empty() && id.size() <= 200 &&
      id.find_first_of(" \t\r\n") == std::string::npos) {
    return id;
  }
  return fmt::format("{}.{}", Stream, Seq);
}

}  // namespace truvel::daemonclient
