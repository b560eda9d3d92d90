// The records of the daemon socket. A connection carries one request line
// (a JSON object and a line feed) and gets one JSON answer; the seat-session
// connection then stays open for as long as the session lives.
//
// Each record has ToJson (keys in the listed order, fields marked "left out
// when empty" left out when they hold the empty text, 0, false, an absent
// record or an empty list or map) and FromJson (keys picked by base's one
// rule, see base/json.h; unknown keys ignored; a wrong type is an error in
// JsonReader's words, a nested record's as `field "x": ...`; null keeps
// the field's zero value). Both the client and the daemon use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "daemonclient/wire.h"

namespace truvel::daemonclient {

// The operations.
inline constexpr std::string_view kOpStatus = "status";
inline constexpr std::string_view kOpSession = "session";
inline constexpr std::string_view kOpPublish = "publish";
inline constexpr std::string_view kOpPull = "pull";
inline constexpr std::string_view kOpAck = "ack";
inline constexpr std::string_view kOpSessionsPut = "sessions_put";
inline constexpr std::string_view kOpSessionsGet = "sessions_get";

// The refusal codes the runtime compares.
inline constexpr std::string_view kCodeSeatBusy = "seat_busy";
inline constexpr std::string_view kCodeSeatUnsupported = "seat_unsupported";
inline constexpr std::string_view kCodeNoSeat = "no_seat";
inline constexpr std::string_view kCodeNotConnected = "not_connected";
inline constexpr std::string_view kCodeNoMessage = "no_message";
inline constexpr std::string_view kCodeNoStream = "no_stream";
inline constexpr std::string_view kCodeDenied = "denied";
inline constexpr std::string_view kCodeSessionsUnconfigured =
    "sessions_unconfigured";
inline constexpr std::string_view kCodeSessionTaken = "session_taken";
inline constexpr std::string_view kCodeTurnConflict = "turn_conflict";
inline constexpr std::string_view kCodeUnavailable = "unavailable";
inline constexpr std::string_view kCodeUnreachable = "unreachable";
inline constexpr std::string_view kCodeNotFound = "not_found";

// Acknowledgement kinds.
inline constexpr std::string_view kAck = "ack";
inline constexpr std::string_view kNak = "nak";
inline constexpr std::string_view kProgress = "progress";

// "scope", "tenant", "name", "pid", "seat"; all left out when empty.
struct SessionRequest {
  std::string Scope;
  std::string Tenant;
  std::string Name;
  int64_t Pid = 0;
  std::string Seat;
  // Ours: the ack wait the seat's manifest names, so that the daemon can
  // refuse one longer than its duplicate window ("ack_wait_ns", omitted
  // when zero).
  Duration AckWait{};
};

// "url", "connected", "last_nats_error" (left out when empty).
struct NATSInfo {
  std::string URL;
  bool Connected = false;
  std::string LastNATSError;
};

// "id", "scope"*, "tenant", "name"*, "pid"*, "spiffe_id", "socket",
// "started", "seat"*, "env"*, "inbox"*, "seat_nats"* (* left out when empty).
struct SessionInfo {
  std::string ID;
  std::string Scope;
  std::string Tenant;
  std::string Name;
  int64_t Pid = 0;
  std::string SPIFFEID;
  // The Unix socket the daemon serves for this session; workers reach it as
  // their SPIFFE endpoint.
  std::string Socket;
  Time Started{};
  std::string Seat;
  std::string Env;
  std::string Inbox;
  std::optional<NATSInfo> SeatNATS;
};

// "version", "pid", "network", "tenant", "person"*, "machine"*,
// "last_error"*, "nats", "sessions" (* left out when empty).
struct Status {
  std::string Version;
  int64_t Pid = 0;
  std::string Network;
  std::string Tenant;
  std::string Person;
  std::string Machine;
  std::string LastError;
  NATSInfo NATS;
  std::vector<SessionInfo> Sessions;
};

// All keys left out when empty. Persist asks for a durable publish to a
// stream. The last six fields are never set by the runtime.
struct PublishRequest {
  std::string Seat;
  std::string Subject;
  std::string Data;  // bytes
  daemonclient::Header Header;
  bool Persist = false;
  std::string Kind;
  std::string To;
  std::string Text;
  std::string EnvID;     // "envId"
  std::string ThreadID;  // "threadId"
  std::string URL;
};

// "subject", "stream"*, "seq"* (* left out when empty).
struct Published {
  std::string Subject;
  std::string Stream;
  uint64_t Seq = 0;
};

// All keys left out when empty.
struct PullRequest {
  std::string Seat;
  std::string Stream;
  std::string Consumer;
  std::string Filter;
  int64_t Batch = 0;
  Duration Wait{0};  // "wait_ns"
};

// "spiffe_id", "verified".
struct Sender {
  std::string SPIFFEID;
  bool Verified = false;
};

// An inbox message: "subject", "header"*, "data" (null when empty), "time",
// "ack_id"*, "stream"*, "seq"*, "delivered"*, "sender"* (* left out when
// empty).
struct Event {
  std::string Subject;
  daemonclient::Header Header;
  std::string Data;  // bytes
  daemonclient::Time Time{};
  std::string AckID;
  std::string Stream;
  uint64_t Seq = 0;
  uint64_t Delivered = 0;
  std::optional<daemonclient::Sender> Sender;

  // The first value under a header name equal to `name` ignoring case,
  // skipping names with no values; empty when none.
  std::string HeaderValue(std::string_view name) const;
  // The message's identity: a usable "Nats-Msg-Id" header (not empty, at
  // most 200 bytes, no space, tab, CR or LF), else "<stream>.<seq>".
  std::string MsgID() const;
};

// "id", "kind"* ("ack", "nak" or "progress").
struct AckRequest {
  std::string ID;
  std::string Kind;
};

// The daemon's archived turn: "seq", "at", "role", "body", "meta"* (any
// JSON value, passed through as it came; left out when absent).
//
// Meta is null when absent. Any other value is written as it is; a RawJson
// value (base/json.h) is written as its exact text, which is how Unmarshal
// hands meta back, so that a number reads 1.0 again and not 1. FromJson on a
// parsed tree can keep only the parsed value.
struct Turn {
  int64_t Seq = 0;
  Time At{};
  std::string Role;
  std::string Body;
  Json Meta;
};

// "seat"*, "forSeat"*, "sessionId"*, "envId"*, "threadId"*, "turns" (always
// written).
struct SessionsPutRequest {
  std::string Seat;
  std::string ForSeat;
  std::string SessionID;
  std::string EnvID;
  std::string ThreadID;
  std::vector<Turn> Turns;
};

// "seat"*, "sessionId"*, "envId"*, "threadId"*, "after" (left out only when
// absent; 0 is written), "limit"*, "all"*.
struct SessionsGetRequest {
  std::string Seat;
  std::string SessionID;
  std::string EnvID;
  std::string ThreadID;
  std::optional<int64_t> After;
  int64_t Limit = 0;
  bool All = false;
};

// "sessionId", "inserted", "duplicates".
struct Archived {
  std::string SessionID;
  int64_t Inserted = 0;
  int64_t Duplicates = 0;
};

// "id", "env", "seat", "owner", "startedAt", "lastAt", "link"*.
struct ArchivedSession {
  std::string ID;
  std::string Env;
  std::string Seat;
  std::string Owner;
  Time StartedAt{};
  Time LastAt{};
  std::string Link;
};

// "session", "turns", "next" (left out when absent).
struct History {
  ArchivedSession Session;
  std::vector<Turn> Turns;
  std::optional<int64_t> Next;
};

// Client to daemon: "op" and the one record that the op carries.
struct Request {
  std::string Op;
  std::optional<SessionRequest> Session;
  std::optional<PublishRequest> Publish;
  std::optional<PullRequest> Pull;
  std::optional<AckRequest> Ack;
  std::optional<SessionsPutRequest> SessionsPut;  // "sessions_put"
  std::optional<SessionsGetRequest> SessionsGet;  // "sessions_get"
};

// Daemon to client: "ok", "error"*, "code"*, then the records of the answer
// (each left out when absent; "events" when empty).
struct Response {
  bool OK = false;
  std::string Error;
  std::string Code;
  std::optional<daemonclient::Status> Status;
  std::optional<SessionInfo> Session;
  std::vector<Event> Events;
  std::optional<daemonclient::Published> Published;
  std::optional<daemonclient::Archived> Archived;
  std::optional<daemonclient::History> History;

  // A refusal with its text and code.
  static Response Refuse(std::string code, std::string error);
};

Json ToJson(const SessionRequest& v);
Json ToJson(const NATSInfo& v);
Json ToJson(const SessionInfo& v);
Json ToJson(const Status& v);
Json ToJson(const PublishRequest& v);
Json ToJson(const Published& v);
Json ToJson(const PullRequest& v);
Json ToJson(const Sender& v);
Json ToJson(const Event& v);
Json ToJson(const AckRequest& v);
Json ToJson(const Turn& v);
Json ToJson(const SessionsPutRequest& v);
Json ToJson(const SessionsGetRequest& v);
Json ToJson(const Archived& v);
Json ToJson(const ArchivedSession& v);
Json ToJson(const History& v);
Json ToJson(const Request& v);
Json ToJson(const Response& v);

truvel::Error FromJson(const Json& j, SessionRequest& out);
truvel::Error FromJson(const Json& j, NATSInfo& out);
truvel::Error FromJson(const Json& j, SessionInfo& out);
truvel::Error FromJson(const Json& j, Status& out);
truvel::Error FromJson(const Json& j, PublishRequest& out);
truvel::Error FromJson(const Json& j, Published& out);
truvel::Error FromJson(const Json& j, PullRequest& out);
truvel::Error FromJson(const Json& j, Sender& out);
truvel::Error FromJson(const Json& j, Event& out);
truvel::Error FromJson(const Json& j, AckRequest& out);
truvel::Error FromJson(const Json& j, Turn& out);
truvel::Error FromJson(const Json& j, SessionsPutRequest& out);
truvel::Error FromJson(const Json& j, SessionsGetRequest& out);
truvel::Error FromJson(const Json& j, Archived& out);
truvel::Error FromJson(const Json& j, ArchivedSession& out);
truvel::Error FromJson(const Json& j, History& out);
truvel::Error FromJson(const Json& j, Request& out);
truvel::Error FromJson(const Json& j, Response& out);

// Puts back the exact text of the values that pass through unchanged (each
// daemon Turn's "meta") into `v`, read by FromJson from the same `text`.
// Records that hold no such value have nothing to put back.
truvel::Error KeepRaw(std::string_view text, Turn& v);
truvel::Error KeepRaw(std::string_view text, SessionsPutRequest& v);
truvel::Error KeepRaw(std::string_view text, History& v);
truvel::Error KeepRaw(std::string_view text, Request& v);
truvel::Error KeepRaw(std::string_view text, Response& v);
template <class T>
truvel::Error KeepRaw(std::string_view, T&) {
  return {};
}

// One record as compact JSON text (no line feed), with the socket's escapes.
template <class T>
std::string Marshal(const T& v) {
  return wire::Dump(ToJson(v));
}

// One record from JSON text (surrounding whitespace allowed); pass-through
// values keep their text (see Turn).
template <class T>
Result<T> Unmarshal(std::string_view text) {
  auto j = wire::Parse(text);
  if (!j) return Fail(j.error());
  T v{};
  if (truvel::Error e = FromJson(*j, v)) return Fail(e);
  if (truvel::Error e = KeepRaw(text, v)) return Fail(e);
  return v;
}

}  // namespace truvel::daemonclient
