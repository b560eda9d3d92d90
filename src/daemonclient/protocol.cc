/*
 * Turns daemon requests, responses and the records inside them into JSON and back. ToJson writes
 * an object key by key through the put helpers, which settle whether an empty value is left out;
 * FromJson checks for an object, then hands one Field per key to readFields. Nested records and
 * lists return to the same overloads, so one call at the top covers a whole message. KeepRaw is a
 * second pass, run on a record FromJson has filled, that takes each turn's meta from the message
 * text. Keys are spelled out in both directions and must change together.
 */
#include "daemonclient/protocol.h"

#include <fmt/format.h>

#include <array>

#include "base/format.h"
#include "base/json.h"

namespace truvel::daemonclient {
namespace {

// With `omitEmpty` an empty string and an unset one look the same to the peer; without it the key
// is there with "".
void putStr(Json& j, const char* key, const std::string& v, bool omitEmpty) {
  if (omitEmpty && v.empty()) return;
  j[key] = v;
}

// With `omitEmpty` a zero is dropped, so a field where 0 means something other than "not given"
// must pass false or be an optional written by hand, as `after` and `next` are.
template <class N>
void putNum(Json& j, const char* key, N v, bool omitEmpty) {
  if (omitEmpty && v == 0) return;
  j[key] = v;
}

void putBool(Json& j, const char* key, bool v, bool omitEmpty) {
  if (omitEmpty && !v) return;
  j[key] = v;
}

// Has no way to leave the key out: a time that was not set is written as well.
void putTime(Json& j, const char* key, Time t) { j[key] = wire::FormatTime(t); }

// Empty data is written as null or not at all, not as an empty base64 string.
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

// Without `omitEmpty` an empty list goes out as [], so the peer finds an array in every case.
template <class T>
void putList(Json& j, const char* key, const std::vector<T>& list,
             bool omitEmpty) {
  if (omitEmpty && list.empty()) return;
  Json a = Json::array();
  for (const T& v : list) a.push_back(ToJson(v));
  j[key] = std::move(a);
}

// Presence is what counts here, not content: a record that is set but has only empty fields is
// still written as an object.
template <class T>
void putRecord(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = ToJson(*v);
}

// A nested record's fault, named as JsonReader::Fail names it.
truvel::Error nested(std::string_view key, truvel::Error err) {
  if (err.ok()) return err;
  // Each level adds its own key in front, so a bad turn in a response reads: field "history":
  // field "turns": and then the fault itself. %w keeps the inner error wrapped, so it can still be
  // found.
  return truvel::Errorf("field %q: %w", key, err);
}

// Parses into a fresh record and moves it over only on success, so a failed read doesn't leave a
// half-filled optional. A missing key and a null both leave `out` as it was.
template <class T>
truvel::Error readRecord(const Json* v, std::string_view key,
                         std::optional<T>& out) {
  if (!v || v->is_null()) return {};
  T rec{};
  if (truvel::Error e = FromJson(*v, rec)) return nested(key, e);
  out = std::move(rec);
  return {};
}

// For records held by value, such as Status.NATS and History.Session. It fills `out` in place, so
// after an error some of its fields may already be set. The overload above is the more specialised
// one and wins for optionals.
template <class T>
truvel::Error readRecord(const Json* v, std::string_view key, T& out) {
  if (!v || v->is_null()) return {};
  return nested(key, FromJson(*v, out));
}

// Builds the list aside and replaces `out` only when every element has parsed; one bad element
// fails the whole list. Missing and null leave `out` alone, while [] empties it.
template <class T>
truvel::Error readList(const Json* v, std::string_view key,
                       std::vector<T>& out) {
  if (!v || v->is_null()) return {};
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

// One field of a record: its key, and how the value picked for it is read
// into `out`.
enum class How { kPlain, kBytes, kRaw, kRecord, kList };

// Holds a reference into the record being filled, so it must not outlive that record. The FromJson
// functions build their Fields as temporaries within the readFields call.
template <How how, class T>
struct Field {
  std::string_view key;
  T& out;

  // The `if constexpr` chain matters: branches not taken aren't instantiated, so T has to suit
  // only the one reader that `how` names.
  truvel::Error read(const Json* v) const {
    if constexpr (how == How::kPlain) return wire::Read(v, key, out);
    if constexpr (how == How::kBytes) return wire::ReadBytes(v, key, out);
    if constexpr (how == How::kRaw) return wire::ReadRaw(v, key, out);
    if constexpr (how == How::kRecord) return readRecord(v, key, out);
    if constexpr (how == How::kList) return readList(v, key, out);
  }
};

// This and the four helpers below let the compiler deduce T from the member, so a FromJson names
// just the key and the target.
template <class T>
Field<How::kPlain, T> get(std::string_view key, T& out) {
  return {key, out};
}
Field<How::kBytes, std::string> bytes(std::string_view key, std::string& out) {
  return {key, out};
}
Field<How::kRaw, Json> raw(std::string_view key, Json& out) {
  return {key, out};
}
// T may be a record or an optional of one; the call to readRecord then picks the matching
// overload.
template <class T>
Field<How::kRecord, T> record(std::string_view key, T& out) {
  return {key, out};
}
template <class T>
Field<How::kList, std::vector<T>> list(std::string_view key,
                                       std::vector<T>& out) {
  return {key, out};
}

// Reads a record's fields with one pass over its object's members to pick
// the value of every key (a per-key search made a big listing slow). Every
// read runs, in order; the first error is the answer.
template <class... F>
truvel::Error readFields(const Json& j, const F&... fields) {
  // `keys` and `values` follow the order of `fields`, so values[i] belongs to the i-th field.
  const std::array<std::string_view, sizeof...(F)> keys{fields.key...};
  // Starts as all null pointers; the record and list readers take null as "key absent".
  std::array<const Json*, sizeof...(F)> values{};
  JsonFindEach(j, keys, values);
  truvel::Error out;
  // The comma fold below runs strictly left to right, so `i` moves in step with the fields.
  size_t i = 0;
  auto keep = [&](truvel::Error e) {
    // Later errors are dropped, but later fields are still filled. After a failure the record can
    // therefore hold a mix of new and old values and shouldn't be used.
    if (!out) out = std::move(e);
  };
  (keep(fields.read(values[i++])), ...);
  return out;
}

}  // namespace

// Each FromJson runs all its reads through `readFields`; the reads are
// cheap, so reading on after an error costs nothing that matters.
#define TRUVEL_RECORD(j, name) \
  if (!(j).is_object()) return wire::NotObject(j, name)

// Each field is left out when empty, so a default request with nothing set is just {}.
Json ToJson(const SessionRequest& v) {
  Json j = Json::object();
  putStr(j, "scope", v.Scope, true);
  putStr(j, "tenant", v.Tenant, true);
  putStr(j, "name", v.Name, true);
  putNum(j, "pid", v.Pid, true);
  putStr(j, "seat", v.Seat, true);
  // The wait travels as a bare integer count and is read back into AckWait under the same key, so
  // both ends must agree on the unit. Zero is left out.
  putNum(j, "ack_wait_ns", int64_t(v.AckWait.count()), true);
  return j;
}

truvel::Error FromJson(const Json& j, SessionRequest& o) {
  // The macro returns from the enclosing function, so it has to stand before readFields, which
  // looks up members and needs an object.
  TRUVEL_RECORD(j, "SessionRequest");
  return readFields(j, get("scope", o.Scope), get("tenant", o.Tenant),
                    get("name", o.Name), get("pid", o.Pid), get("seat", o.Seat),
                    get("ack_wait_ns", o.AckWait));
}

// `connected` is written even when false, so a link that is down is stated outright; the error
// text appears only if there is one.
Json ToJson(const NATSInfo& v) {
  Json j = Json::object();
  putStr(j, "url", v.URL, false);
  putBool(j, "connected", v.Connected, false);
  putStr(j, "last_nats_error", v.LastNATSError, true);
  return j;
}

truvel::Error FromJson(const Json& j, NATSInfo& o) {
  TRUVEL_RECORD(j, "NATSInfo");
  return readFields(j, get("url", o.URL), get("connected", o.Connected),
                    get("last_nats_error", o.LastNATSError));
}

// The id, tenant, SPIFFE id, socket and start time are written in every case; the rest, seat
// details included, appear only when set.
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
  return readFields(j, get("id", o.ID), get("scope", o.Scope),
                    get("tenant", o.Tenant), get("name", o.Name),
                    get("pid", o.Pid), get("spiffe_id", o.SPIFFEID),
                    get("socket", o.Socket), get("started", o.Started),
                    get("seat", o.Seat), get("env", o.Env),
                    get("inbox", o.Inbox), record("seat_nats", o.SeatNATS));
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
  // NATS is held by value, not as an optional, so its object is written even when nothing in it is
  // set.
  j["nats"] = ToJson(v.NATS);
  // Written as [] when there are no sessions.
  putList(j, "sessions", v.Sessions, false);
  return j;
}

// `record` gets a plain NATSInfo here, so a missing or null "nats" leaves o.NATS as it was and is
// no error.
truvel::Error FromJson(const Json& j, Status& o) {
  TRUVEL_RECORD(j, "Status");
  return readFields(j, get("version", o.Version), get("pid", o.Pid),
                    get("network", o.Network), get("tenant", o.Tenant),
                    get("person", o.Person), get("machine", o.Machine),
                    get("last_error", o.LastError), record("nats", o.NATS),
                    list("sessions", o.Sessions));
}

Json ToJson(const PublishRequest& v) {
  Json j = Json::object();
  putStr(j, "seat", v.Seat, true);
  putStr(j, "subject", v.Subject, true);
  // The bytes go as base64, since a JSON string can't carry arbitrary binary; empty data leaves
  // the key out.
  putBytes(j, "data", v.Data, true);
  putHeader(j, "header", v.Header);
  putBool(j, "persist", v.Persist, true);
  putStr(j, "kind", v.Kind, true);
  putStr(j, "to", v.To, true);
  putStr(j, "text", v.Text, true);
  // These keys are camel case while others, such as "ack_wait_ns", use underscores. The spelling
  // is part of the wire format, so evening it out would break peers that expect these names.
  putStr(j, "envId", v.EnvID, true);
  putStr(j, "threadId", v.ThreadID, true);
  putStr(j, "url", v.URL, true);
  return j;
}

truvel::Error FromJson(const Json& j, PublishRequest& o) {
  TRUVEL_RECORD(j, "PublishRequest");
  return readFields(j, get("seat", o.Seat), get("subject", o.Subject),
                    bytes("data", o.Data), get("header", o.Header),
                    get("persist", o.Persist), get("kind", o.Kind),
                    get("to", o.To), get("text", o.Text), get("envId", o.EnvID),
                    get("threadId", o.ThreadID), get("url", o.URL));
}

// The subject is written even if empty; a missing stream or a zero sequence number is simply left
// out.
Json ToJson(const Published& v) {
  Json j = Json::object();
  putStr(j, "subject", v.Subject, false);
  putStr(j, "stream", v.Stream, true);
  putNum(j, "seq", v.Seq, true);
  return j;
}

truvel::Error FromJson(const Json& j, Published& o) {
  TRUVEL_RECORD(j, "Published");
  return readFields(j, get("subject", o.Subject), get("stream", o.Stream),
                    get("seq", o.Seq));
}

Json ToJson(const PullRequest& v) {
  Json j = Json::object();
  putStr(j, "seat", v.Seat, true);
  putStr(j, "stream", v.Stream, true);
  putStr(j, "consumer", v.Consumer, true);
  putStr(j, "filter", v.Filter, true);
  putNum(j, "batch", v.Batch, true);
  // Same form as "ack_wait_ns": an integer count, with zero left out.
  putNum(j, "wait_ns", int64_t(v.Wait.count()), true);
  return j;
}

truvel::Error FromJson(const Json& j, PullRequest& o) {
  TRUVEL_RECORD(j, "PullRequest");
  return readFields(j, get("seat", o.Seat), get("stream", o.Stream),
                    get("consumer", o.Consumer), get("filter", o.Filter),
                    get("batch", o.Batch), get("wait_ns", o.Wait));
}

Json ToJson(const Sender& v) {
  Json j = Json::object();
  putStr(j, "spiffe_id", v.SPIFFEID, false);
  // An unverified sender is written as false, not left out.
  putBool(j, "verified", v.Verified, false);
  return j;
}

truvel::Error FromJson(const Json& j, Sender& o) {
  TRUVEL_RECORD(j, "Sender");
  return readFields(j, get("spiffe_id", o.SPIFFEID),
                    get("verified", o.Verified));
}

// Unlike in a PublishRequest, empty data is written here, as null, so the "data" key is present in
// every event.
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
  // No "sender" key means no sender record was set, which differs from a sender with "verified":
  // false.
  putRecord(j, "sender", v.Sender);
  return j;
}

truvel::Error FromJson(const Json& j, Event& o) {
  TRUVEL_RECORD(j, "Event");
  return readFields(j, get("subject", o.Subject), get("header", o.Header),
                    bytes("data", o.Data), get("time", o.Time),
                    get("ack_id", o.AckID), get("stream", o.Stream),
                    get("seq", o.Seq), get("delivered", o.Delivered),
                    record("sender", o.Sender));
}

Json ToJson(const AckRequest& v) {
  Json j = Json::object();
  putStr(j, "id", v.ID, false);
  putStr(j, "kind", v.Kind, true);
  return j;
}

truvel::Error FromJson(const Json& j, AckRequest& o) {
  TRUVEL_RECORD(j, "AckRequest");
  return readFields(j, get("id", o.ID), get("kind", o.Kind));
}

Json ToJson(const Turn& v) {
  Json j = Json::object();
  // Zero is written too, so the first turn of a numbering that starts at 0 keeps its number.
  putNum(j, "seq", v.Seq, false);
  putTime(j, "at", v.At);
  putStr(j, "role", v.Role, false);
  putStr(j, "body", v.Body, false);
  // Meta is free-form JSON placed in the object as it stands; nothing here looks at its shape.
  if (!wire::RawEmpty(v.Meta)) j["meta"] = v.Meta;
  return j;
}

truvel::Error FromJson(const Json& j, Turn& o) {
  TRUVEL_RECORD(j, "Turn");
  // `raw` stores the parsed meta for now; KeepRaw for Turn can replace it afterwards with the
  // value taken from the message text.
  return readFields(j, get("seq", o.Seq), get("at", o.At), get("role", o.Role),
                    get("body", o.Body), raw("meta", o.Meta));
}

Json ToJson(const SessionsPutRequest& v) {
  Json j = Json::object();
  putStr(j, "seat", v.Seat, true);
  putStr(j, "forSeat", v.ForSeat, true);
  putStr(j, "sessionId", v.SessionID, true);
  putStr(j, "envId", v.EnvID, true);
  putStr(j, "threadId", v.ThreadID, true);
  // An upload without turns still carries "turns": [].
  putList(j, "turns", v.Turns, false);
  return j;
}

truvel::Error FromJson(const Json& j, SessionsPutRequest& o) {
  TRUVEL_RECORD(j, "SessionsPutRequest");
  return readFields(j, get("seat", o.Seat), get("forSeat", o.ForSeat),
                    get("sessionId", o.SessionID), get("envId", o.EnvID),
                    get("threadId", o.ThreadID), list("turns", o.Turns));
}

Json ToJson(const SessionsGetRequest& v) {
  Json j = Json::object();
  putStr(j, "seat", v.Seat, true);
  putStr(j, "sessionId", v.SessionID, true);
  putStr(j, "envId", v.EnvID, true);
  putStr(j, "threadId", v.ThreadID, true);
  // Written by hand because putNum would drop a zero: `after` set to 0 goes out as "after": 0,
  // while an unset one leaves the key out.
  if (v.After) j["after"] = *v.After;
  putNum(j, "limit", v.Limit, true);
  putBool(j, "all", v.All, true);
  return j;
}

truvel::Error FromJson(const Json& j, SessionsGetRequest& o) {
  TRUVEL_RECORD(j, "SessionsGetRequest");
  return readFields(j, get("seat", o.Seat), get("sessionId", o.SessionID),
                    get("envId", o.EnvID), get("threadId", o.ThreadID),
                    get("after", o.After), get("limit", o.Limit),
                    get("all", o.All));
}

// Both counts are written even at zero, so a put that stored nothing new can show "inserted": 0
// next to its duplicates.
Json ToJson(const Archived& v) {
  Json j = Json::object();
  putStr(j, "sessionId", v.SessionID, false);
  putNum(j, "inserted", v.Inserted, false);
  putNum(j, "duplicates", v.Duplicates, false);
  return j;
}

truvel::Error FromJson(const Json& j, Archived& o) {
  TRUVEL_RECORD(j, "Archived");
  return readFields(j, get("sessionId", o.SessionID),
                    get("inserted", o.Inserted),
                    get("duplicates", o.Duplicates));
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
  return readFields(j, get("id", o.ID), get("env", o.Env), get("seat", o.Seat),
                    get("owner", o.Owner), get("startedAt", o.StartedAt),
                    get("lastAt", o.LastAt), get("link", o.Link));
}

Json ToJson(const History& v) {
  Json j = Json::object();
  j["session"] = ToJson(v.Session);
  putList(j, "turns", v.Turns, false);
  // As with `after`, a set value of 0 is still sent, and a missing key means there is no next
  // position.
  if (v.Next) j["next"] = *v.Next;
  return j;
}

truvel::Error FromJson(const Json& j, History& o) {
  TRUVEL_RECORD(j, "History");
  return readFields(j, record("session", o.Session), list("turns", o.Turns),
                    get("next", o.Next));
}

// Nothing here ties `op` to the records: whichever ones are set are written, so the caller must
// fill the one that fits the operation.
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
  return readFields(j, get("op", o.Op), record("session", o.Session),
                    record("publish", o.Publish), record("pull", o.Pull),
                    record("ack", o.Ack), record("sessions_put", o.SessionsPut),
                    record("sessions_get", o.SessionsGet));
}

Json ToJson(const Response& v) {
  Json j = Json::object();
  putBool(j, "ok", v.OK, false);
  putStr(j, "error", v.Error, true);
  putStr(j, "code", v.Code, true);
  putRecord(j, "status", v.Status);
  putRecord(j, "session", v.Session);
  // An empty event list is left out, so a reader can't tell "no events" from an answer that isn't
  // about events.
  putList(j, "events", v.Events, true);
  putRecord(j, "published", v.Published);
  putRecord(j, "archived", v.Archived);
  putRecord(j, "history", v.History);
  return j;
}

// `ok` is only read, not acted on: a refusal parses without error, and the caller has to look at
// o.OK.
truvel::Error FromJson(const Json& j, Response& o) {
  TRUVEL_RECORD(j, "Response");
  return readFields(
      j, get("ok", o.OK), get("error", o.Error), get("code", o.Code),
      record("status", o.Status), record("session", o.Session),
      list("events", o.Events), record("published", o.Published),
      record("archived", o.Archived), record("history", o.History));
}

#undef TRUVEL_RECORD

namespace {

// Applies KeepRaw to each element of the list under `key`, matched to the
// records FromJson read from it.
template <class T>
truvel::Error keepRawList(std::string_view text, std::string_view key,
                          std::vector<T>& list) {
  // Nothing was read from this list, so the text needn't be searched.
  if (list.empty()) return {};
  auto raw = wire::RawFind(text, key);
  if (!raw) return raw.error();
  // `raw` has two layers: the outer one is a failed search, the inner one whether the key was
  // found.
  if (!*raw) return {};
  auto elems = wire::RawElements(**raw);
  if (!elems) return elems.error();
  // Elements are paired by position, so with differing counts no pairing can be relied on and the
  // parsed values stay.
  if (elems->size() != list.size()) return {};
  for (size_t i = 0; i < list.size(); i++) {
    // An error stops here, with earlier elements already replaced and later ones still as FromJson
    // left them.
    if (truvel::Error e = KeepRaw((*elems)[i], list[i])) return e;
  }
  return {};
}

// Hands down only the slice of text that belongs to this record, so the next KeepRaw searches for
// its key in the right object. An unset record is skipped.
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

// The end of every KeepRaw path: meta is the one field read through `raw`. Without a "meta" key
// the turn stays as it is.
truvel::Error KeepRaw(std::string_view text, Turn& v) {
  auto raw = wire::RawFind(text, "meta");
  if (!raw) return raw.error();
  if (!*raw) return {};
  // A null meta is kept too: the value is copied, whatever it is.
  auto meta = RawJson(**raw);
  // v.Meta is assigned only after this check, so a failure keeps the parsed value.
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

// The only request record with turns is sessions_put, so the others need no second pass. The path
// is sessions_put, turns, then each turn's meta.
truvel::Error KeepRaw(std::string_view text, Request& v) {
  return keepRawRecord(text, "sessions_put", v.SessionsPut);
}

// Mirrors the request side: history, turns, then each turn's meta.
truvel::Error KeepRaw(std::string_view text, Response& v) {
  return keepRawRecord(text, "history", v.History);
}

// Both parameters are strings, so swapping them compiles: the code comes first. Refuse("busy",
// "try later") goes out with "ok": false, "error": "try later" and "code": "busy", and no records.
Response Response::Refuse(std::string code, std::string error) {
  Response r;
  r.OK = false;
  r.Code = std::move(code);
  r.Error = std::move(error);
  return r;
}

// Returns the first value of the first name that matches without regard to case. The result is ""
// both when the header is missing and when its value is empty.
std::string Event::HeaderValue(std::string_view name) const {
  // Folds only A to Z, by hand, so the result doesn't depend on the locale; other bytes must match
  // exactly.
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
    // A name with no values is passed over, and the search goes on, since front() on an empty list
    // is undefined.
    if (!vals.empty() && fold(k, name)) return vals.front();
  }
  return "";
}

std::string Event::MsgID() const {
  std::string id = HeaderValue("Nats-Msg-Id");
  // The header's id is used only if it is 1 to 200 bytes long with no space, tab or line break.
  if (!id.empty() && id.size() <= 200 &&
      id.find_first_of(" \t\r\n") == std::string::npos) {
    return id;
  }
  // Otherwise the id comes from the event's place in its stream: stream "S" and sequence 42 give
  // "S.42".
  return fmt::format("{}.{}", Stream, Seq);
}

}  // namespace truvel::daemonclient
