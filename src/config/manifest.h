// Seat manifests: one YAML file per seat, decoded strictly, validated whole
// and completed with defaults. A Manifest that Parse, Load or LoadDir returns
// has passed every rule, so the rest of the program never checks its fields
// again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace truvel::config {

// One MCP server handed to an acp agent: either a stdio server (Command) or
// an http/sse server (URL).
struct MCPServer {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string Type;
  std::string URL;
  std::map<std::string, std::string> Headers;
};

// Which agent runs the seat's turns.
struct Driver {
  std::string Kind;  // "acp", "claude", "codex" or "exec"
  std::string Command;
  std::vector<std::string> Args;
  std::string Model;
  std::string Permissions;  // "auto", "deny", "gate" or empty (acp only)
  std::vector<MCPServer> MCPServers;
  Duration IdleTimeout{0};
};

// Per-turn and per-seat limits. CPUPercent and MemoryBytes are derived from
// CPUQuota and MemoryMax by validation; 0 means no limit.
struct Limits {
  Duration TurnTimeout{0};
  int64_t MaxTurnsPerHour = 0;
  std::string CPUQuota;
  std::string MemoryMax;
  int64_t CPUPercent = 0;
  int64_t MemoryBytes = 0;
};

// The turn archive.
struct Sessions {
  bool Enabled = false;
  std::string Transcript;
};

// A parsed allow_senders entry. A segment that is exactly "*" is a wildcard
// matching one non-empty segment; every other segment is literal.
struct pattern {
  std::string raw;
  std::string domain;
  std::vector<std::string> segs;

  // Whether the SPIFFE ID `id` matches this pattern.
  bool match(std::string_view id) const;
};

struct Manifest {
  int64_t Version = 0;
  std::string Seat;
  std::string Scope;
  config::Driver Driver;
  std::string Workspace;  // expanded absolute path after loading
  std::map<std::string, std::string> Env;
  std::vector<std::string> AllowSenders;
  config::Limits Limits;
  Duration AckWait{0};
  config::Sessions Sessions;
  Duration PresenceInterval{0};
  std::string File;  // absolute path of the file it was loaded from

  // The parsed AllowSenders, in order. Filled by validation; only this
  // package reads it.
  std::vector<pattern> senders;

  // Whether a message from `spiffe_id` (as the daemon verified it, or not)
  // may run a turn: any sender when no patterns are listed, else only a
  // verified sender that some pattern matches.
  bool AllowsSender(std::string_view spiffe_id, bool verified) const;
};

// An error tied to a manifest file. Its text is File, ": " and Err's text.
struct FileError {
  std::string File;
  Error Err;

  std::string message() const;
  // As an Error: the text above, wrapping Err, with this FileError as its
  // payload (As<FileError>).
  Error error() const;
};

// The result of LoadDir: the valid manifests by seat, the refused files by
// path.
struct Loaded {
  std::vector<Manifest> Manifests;
  std::vector<FileError> Errors;
};

// Decodes one manifest from YAML bytes and validates it. File stays empty.
Result<Manifest> Parse(std::string_view data);

// Loads and validates one file. On failure the error's text is `path` as
// given, ": " and the cause (the error is a FileError).
Result<Manifest> Load(const std::string& path);

// Loads every *.yaml and *.yml manifest of `dir` (names beginning with "."
// are skipped). A refused file does not stop the others; a seat declared by
// two files yields no manifest. Fails only when the folder cannot be listed.
Result<Loaded> LoadDir(const std::string& dir);

// The seats folder: $XDG_CONFIG_HOME/truvel/seats when that variable holds an
// absolute path, else ~/.config/truvel/seats. Not created.
Result<std::string> DefaultDir();

// The runtime's state folder: $XDG_STATE_HOME/truvel/runtime when absolute,
// else ~/.local/state/truvel/runtime. Not created.
Result<std::string> StateDir();

// An absolute, clean form of a path written by a user: "~" and "~/..."
// expand to $HOME; wildcards, variables, "~user" and ".." are refused.
// Nothing is looked up on disk.
Result<std::string> ExpandPath(std::string_view path);

// Bytes from a size such as 4G: up to 13 digits, then K, M, G or T (binary
// multiples) or nothing.
Result<int64_t> ParseSize(std::string_view text);

// Whether "host:port" names a loopback address (localhost, 127.0.0.0/8,
// ::1) with a port from 1 to 65535. No name is resolved.
Error CheckLoopback(std::string_view hostport);

// Seat names: 1 to 32 lower-case letters, digits and inner dashes.
bool ValidSeat(std::string_view s);
// Resume ids and thread ids: 1 to 128 of letters, digits and . _ : -, the
// first a letter or a digit.
bool ValidResumeID(std::string_view s);
bool ValidThreadID(std::string_view s);

}  // namespace truvel::config
