// The three ways drivers shorten text. Lengths are bytes; a cut may fall
// inside a multi-byte character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace truvel::drivers {

// What CutWithNote appends: a line feed, "…", a blank and "(truncated)".
inline constexpr std::string_view kTruncationNote = "\n\u2026 (truncated)";
// The longest answer text kept before the note.
inline constexpr size_t kMaxAnswer = 65536;

// Text longer than n bytes: its first n bytes and kTruncationNote.
std::string CutWithNote(std::string_view s, size_t n);
// Text longer than n bytes: its first n bytes and "…".
std::string ShortenEllipsis(std::string_view s, size_t n);
// Text longer than n bytes: "…" and its last n bytes.
std::string TailEllipsis(std::string_view s, size_t n);

using truvel::TrimSpace;

}  // namespace truvel::drivers
