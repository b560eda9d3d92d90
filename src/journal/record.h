// One journal line and its JSON form.
//
// A line is one JSON object followed by a line feed. Keys come in the order
// of the fields below; seq, msg_id, state and at are always written, every
// other field is left out when it is empty (0 or ""). `Result` is JSON text
// that is spliced into the line as it is and read back as the exact bytes of
// the value, so a kept answer can be published again byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace truvel::journal {

// The states a record can carry. "refused" is only ever read.
inline constexpr std::string_view kStarted = "started";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kFinished = "finished";
inline constexpr std::string_view kPublished = "published";
inline constexpr std::string_view kAcked = "acked";
inline constexpr std::string_view kLocal = "local";
inline constexpr std::string_view kArchived = "archived";
inline constexpr std::string_view kBound = "bound";
inline constexpr std::string_view kThread = "thread";
inline constexpr std::string_view kRefused = "refused";

struct Record {
  uint64_t Seq = 0;        // "seq": the inbox stream sequence; 0 when none
  std::string MsgID;       // "msg_id": what the record is about
  std::string State;       // "state"
  Time At;                 // "at": Time{} is unset, Add fills it in
  int64_t PGID = 0;        // "pgid": the worker's process group
  std::string Marker;      // "marker": tags the worker's processes
  std::string ThreadID;    // "thread_id"
  std::string ResumeID;    // "resume_id": the agent session of the thread
  std::string ArchiveID;   // "archive_id": the thread's archive session
  int64_t ArchiveSeq = 0;  // "archive_seq": next turn number in it
  std::string Kind;        // "kind": "done", "blocked"
  std::string Result;      // "result": raw JSON text, or empty

  friend bool operator==(const Record&, const Record&) = default;
};

// A thread's archive cursor: the archive session and its next turn number.
struct Archive {
  std::string ID;
  int64_t Next = 0;

  friend bool operator==(const Archive&, const Archive&) = default;
};

// The record as one compact JSON object, without the line feed. Fails
// when `Result` is not empty and not one valid JSON value, or when `At` is
// outside the years that DecodeRecord reads (1678 to 2261). A Result that is
// already compact with < > & escaped (as our own JSON always is) comes out
// byte for byte; other text is compacted and escaped first.
Result<std::string> EncodeRecord(const Record& r);

// Decodes one line. Keys match exactly or without regard to case (a field
// named twice takes the last member that is not null, base's rule for
// every reader), unknown keys are ignored, null leaves a field alone,
// a wrong type or out-of-range number is an error. `Result` keeps the
// exact bytes of the "result" value.
Result<Record> DecodeRecord(std::string_view line);

}  // namespace truvel::journal
