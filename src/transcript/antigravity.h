// Antigravity's local conversation transcripts, read only.
//
// The agent keeps one folder per conversation under its brain folder:
//   <brain>/<conversation id>/.system_generated/logs/transcript.jsonl
// holds one JSON step per line, long texts possibly cut by the agent; a
// transcript_full.jsonl beside it, when the agent kept one, holds them
// uncut. A conversation becomes the ordered user and assistant turns that
// its steps carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/writer.h"

namespace truvel::transcript {

inline constexpr std::string_view kTranscript = "transcript.jsonl";
inline constexpr std::string_view kTranscriptFull = "transcript_full.jsonl";

// One user or assistant turn of a conversation.
struct Turn {
  std::string Role;  // "user" or "assistant"
  std::string Body;
  Time At{};
  // The step's index, or its line number (non-blank lines from 1) when it
  // has none.
  int64_t Step = 0;
};

// A parsed transcript. Truncated: some step said the agent cut its text.
struct Parsed {
  std::vector<Turn> Turns;
  bool Truncated = false;
};

// A conversation as read: its turns and the file they came from.
struct Read {
  std::vector<Turn> Turns;
  bool Truncated = false;
  std::string File;
};

// Reads steps from `in` until its end. Lines of any length are read; blank
// lines are skipped uncounted; lines that are not a step object are skipped
// (counted). Turns come sorted by Step (file order among equal steps); a
// turn without a time takes the one before it, the first ones `fallback`.
// Only a read error of `in` fails.
Result<Parsed> ParseAntigravity(Reader& in, Time fallback);

// Parses one file, its modification time as the fallback time. An open
// error comes as it is; a read error as "<path>: <cause>".
Result<Parsed> ReadAntigravityFile(const std::string& path);

// Reads conversation `id` under `brain`: transcript.jsonl when it is whole,
// else transcript_full.jsonl when there is one, else the cut transcript
// (Truncated set).
Result<Read> ReadAntigravity(const std::string& brain, const std::string& id);

// The conversation under `brain` whose transcript changed last.
Result<std::string> LatestAntigravity(const std::string& brain);

// The conversation id of a transcript path: the name of the folder above
// ".system_generated/logs/<file>"; empty for any other path.
std::string AntigravityID(std::string_view path);

// The agent's own brain folder: ~/.gemini/antigravity-cli/brain.
Result<std::string> AntigravityBrain();
// <brain>/<id>/.system_generated/logs.
std::string AntigravityLogs(std::string_view brain, std::string_view id);

}  // namespace truvel::transcript
