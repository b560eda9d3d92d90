// The records of the control socket. Both directions carry one JSON object
// per line: the client sends Requests, the runtime sends Events.
//
// Writing keeps the keys in the order of the fields below and leaves out
// every empty, zero or false field except "op" of a Request and "type" and
// "time" of an Event. Reading matches keys exactly, then ignoring case;
// unknown keys are ignored; a value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace truvel::control {

// The longest line (without its line feed) that either side reads.
inline constexpr size_t kMaxLine = 1 << 20;

// Request ops.
inline constexpr std::string_view kOpAttach = "attach";
inline constexpr std::string_view kOpBind = "bind";
inline constexpr std::string_view kOpPrompt = "prompt";
inline constexpr std::string_view kOpPermit = "permit";
inline constexpr std::string_view kOpDetach = "detach";

// Event types the control socket itself names.
inline constexpr std::string_view kAttached = "attached";
inline constexpr std::string_view kBound = "bound";
inline constexpr std::string_view kTurnQueued = "turn.queued";
inline constexpr std::string_view kNotice = "notice";
inline constexpr std::string_view kError = "error";

// "op", "seat", "thread", "resume", "text", "id", "option", "archive",
// "archive_seq".
struct Request {
  std::string Op;
  std::string Seat;
  std::string Thread;
  std::string Resume;
  std::string Text;
  std::string ID;
  std::string Option;
  std::string Archive;
  int64_t ArchiveSeq = 0;
};

// One option of a permission question: "id" (always), "name", "kind".
struct Option {
  std::string ID;
  std::string Name;
  std::string Kind;
};

// One line from the runtime. Keys in field order.
struct Event {
  std::string Type;
  Time At{};  // "time"; zero means "not set yet"
  std::string Seat;
  std::string Thread;
  std::string Turn;
  std::string Source;
  std::string MsgID;  // "msg_id"
  std::string Sender;
  std::string Text;
  std::string Kind;
  std::string Reason;
  std::string ResumeID;  // "resume_id"
  std::string Error;
  bool Fatal = false;
  std::string Tool;
  std::string ToolKind;  // "tool_kind"
  std::string Status;
  std::string Input;
  std::string Outcome;
  std::string ID;
  std::vector<control::Option> Options;
  int64_t Position = 0;
  std::string Driver;
  std::string State;
  std::string Session;
  std::string Re;
};

// What a bind request carries: the thread, the driver session it resumes
// and the archive session (with its next sequence number) it continues.
struct Binding {
  std::string Thread;
  std::string Resume;
  std::string Archive;
  int64_t ArchiveSeq = 0;
};

Json ToJson(const Request& r);
Json ToJson(const Option& o);
Json ToJson(const Event& e);
Error FromJson(const Json& j, Request& out);
Error FromJson(const Json& j, Option& out);
Error FromJson(const Json& j, Event& out);

// One line of the wire: the compact JSON text and a line feed. A request
// may come out longer than kMaxLine (the sender checks); an event never
// does: its longest texts are cut to fit (control/fit.h).
std::string EncodeLine(const Request& r);
std::string EncodeLine(const Event& e);
// Parses one line (without its line feed) as a JSON object of the record.
Result<Request> DecodeRequest(std::string_view line);
Result<Event> DecodeEvent(std::string_view line);

}  // namespace truvel::control
