// The answers a seat sends back for its inbox messages, as they are kept in
// the journal (`finished`) and as they go out on the network (`outEvent`),
// and the subjects and message ids they go out under.
//
// The message ids depend only on the inbox message id, the answer's kind and
// an artifact's place, so the same answer published again after a crash
// carries the same ids and the network's duplicate detection drops it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace truvel::supervisor {

// The kinds of a main answer, and the kind of the events that carry an
// answer's files.
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kArtifact = "artifact";

// Reasons of blocked answers the seat gives itself.
inline constexpr std::string_view kReasonInvalid = "invalid_message";
inline constexpr std::string_view kReasonSender = "sender";
inline constexpr std::string_view kReasonMaxDeliver = "max_deliver";
inline constexpr std::string_view kReasonLimit = "limit";
inline constexpr std::string_view kReasonFailed = "failed";

// The kept answer: written into a "finished" journal record's result and
// read back on a redelivery, never sent as such. Keys "kind" (always),
// then "text", "reason", "limit", "path", "artifacts", "envId",
// "threadId", "url", each left out when empty.
struct finished {
  std::string Kind;
  std::string Text;
  std::string Reason;
  std::string Limit;  // "turn_timeout" or "memory_max"
  std::string Path;
  std::vector<std::string> Artifacts;
  std::string EnvID;
  std::string ThreadID;
  std::string URL;

  bool operator==(const finished&) const = default;

  Json ToJson() const;
  // The compact JSON text, as the journal keeps it.
  std::string Encode() const;
  // Lenient reading (unknown keys ignored, keys matched without regard to
  // case); anything but one object of this shape fails.
  static Result<finished> Decode(std::string_view text);
};

// The published answer, one JSON object: "tenant", "env", "seat" (always),
// then "envId", "threadId", "url", "text", "in_reply_to", "reason",
// "limit", "path", each left out when empty.
struct outEvent {
  std::string Tenant;
  std::string Env;
  std::string Seat;
  std::string EnvID;
  std::string ThreadID;
  std::string URL;
  std::string Text;       // main event only
  std::string InReplyTo;  // the inbox message id answered
  std::string Reason;     // main event only
  std::string Limit;      // main event only
  std::string Path;       // artifact events only

  bool operator==(const outEvent&) const = default;

  Json ToJson() const;
};

// The "Nats-Msg-Id" of the main answer: "<msg id>.<kind>".
std::string answerMsgID(std::string_view msg_id, std::string_view kind);
// The "Nats-Msg-Id" of the n-th artifact (n from 1): "<msg id>.artifact.<n>".
std::string artifactMsgID(std::string_view msg_id, size_t n);

// An error text for attached clients and blocked answers: longer than 2000
// bytes, its first 2000 bytes and "…".
std::string clipErr(std::string_view text);

}  // namespace truvel::supervisor
