// The import command's parts: which seats it reads conversations for, how a
// turn is cut to the archive's size, how upload failures are worded, and
// the result it prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/writer.h"
#include "config/manifest.h"
#include "control/protocol.h"

namespace truvel::cli {

// The archive keeps turn bodies of at most this many bytes.
inline constexpr size_t kMaxTurnBody = 262144;
// Turns per sessions_put.
inline constexpr size_t kImportBatch = 100;
// Bytes of one sessions_put request line at most. The daemon refuses a
// longer request, and names its limit only in the refusal; the smallest
// limit it can be set to (--max-payload 1K) is a little over 455 KiB, and
// this stays well under it, whatever the daemon's setting.
inline constexpr size_t kImportBatchBytes = 384 << 10;

// Where each batch ends: turns [ends[i-1], ends[i]) go in batch i, in order,
// at most kImportBatch of them and, with `frame` bytes of request around
// them and a comma between two, at most `limit` bytes (`sizes` are the
// turns' JSON lengths). A turn over the limit on its own goes alone: only
// the daemon knows whether it takes it.
std::vector<size_t> importBatches(const std::vector<size_t>& sizes,
                                  size_t frame, size_t limit);

// What the command did.
struct importResult {
  std::string Seat;
  std::string Conversation;
  std::string File;
  int64_t Turns = 0;
  bool Truncated = false;
  std::string Session;
  int64_t Inserted = 0;
  int64_t Duplicates = 0;
  std::string Thread;
  std::string Bound;  // "runtime", "journal", or empty on a dry run

  // "seat", "conversation", "file", "turns", "truncated" (left out when
  // false), "session" (left out when empty), "inserted", "duplicates",
  // "thread", "bound" (left out when empty).
  Json ToJson() const;
  // As one JSON line on `out`, or as text: a dry run's one line, or the
  // import's two; a cut transcript first warns on `err`.
  Error print(Writer& out, Writer& err, bool asJson, bool dryRun) const;
};

// The transcript format of the seat's conversations: "antigravity" for an
// acp seat whose agent is agy, antigravity or antigravity-cli; else empty.
std::string importer(const config::Manifest& m);

// The manifest of `seat` in `dir`.
Result<config::Manifest> loadSeat(const std::string& dir,
                                  const std::string& seat);

// At most kMaxTurnBody bytes: a longer body is cut at a character boundary
// and ends in "…".
std::string clipTurn(std::string_view body);

// A turn that went alone in its batch because it is over
// kImportBatchBytes: its seq and its JSON length.
struct bigTurn {
  int64_t Seq = 0;
  size_t Bytes = 0;
};

// The error of a failed upload, `sent` of `total` turns being in already;
// `big` is the batch's one turn when it went alone for its size.
Error importFailed(const std::string& conversation, int64_t sent, int64_t total,
                   const Error& err, std::optional<bigTurn> big = std::nullopt);

// Writes the binding: through the runtime on `controlSocket` when one
// answers there and runs the seat, else into the seat's journal when no
// runtime holds it open. Returns where it went. A journal held by a runtime
// that cannot be reached, or by another runtime than the one that answers,
// is refused (wrapping journal::ErrHeld) and left as it was.
Result<std::string> bind(const Context& ctx, const std::string& controlSocket,
                         const std::string& seat,
                         const control::Binding& binding);

}  // namespace truvel::cli
