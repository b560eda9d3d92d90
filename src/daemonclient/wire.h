// The JSON conventions of the daemon socket in one place, on base's JSON
// reader and writer: reading picks a key by base's one rule (the last
// member matching exactly or without regard to case that is not null, see
// base/json.h), skips null values and refuses a value of the wrong type
// with JsonReader's texts; writing keeps field order, escapes <, > and &
// (and U+2028, U+2029) inside strings, writes byte strings as padded
// standard base64, times as RFC 3339 in UTC with a trimmed nanosecond
// fraction (the unset time as 0001-01-01T00:00:00Z) and durations as
// integer nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"

namespace truvel::daemonclient {

using Json = nlohmann::ordered_json;

// A wall-clock instant with nanosecond resolution. The epoch value stands for
// "no time" and is written as 0001-01-01T00:00:00Z, as other programs on the
// socket write an unset time; reading that text gives the epoch value back.
using Time = truvel::Time;

// Header maps: names to their values, written with sorted names.
using Header = std::map<std::string, std::vector<std::string>>;

namespace wire {

// Padded standard base64.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

// RFC 3339 with up to nine fraction digits (trailing zeros trimmed), in UTC:
// base's FormatRFC3339Nano.
std::string FormatTime(Time t);
// Base's ParseRFC3339.
Result<Time> ParseTime(std::string_view text);

// Compact JSON text with the escapes above; invalid UTF-8 becomes U+FFFD.
std::string Dump(const Json& j);
// Indented JSON text (two spaces a level) with the same escapes.
std::string DumpIndent(const Json& j, int indent = 2);
// Parses one JSON value; refuses trailing data, nesting deeper than 1000
// levels, and anything that is not valid JSON.
Result<Json> Parse(std::string_view text);

// The value under `key` (base's JsonFind), or nullptr when absent or null.
const Json* Find(const Json& obj, std::string_view key);

// Typed reads: an absent or null key leaves `out` unchanged and succeeds; a
// value of another type is an error naming the key.
Error Get(const Json& obj, std::string_view key, std::string& out);
Error Get(const Json& obj, std::string_view key, bool& out);
Error Get(const Json& obj, std::string_view key, int64_t& out);
Error Get(const Json& obj, std::string_view key, uint64_t& out);
Error Get(const Json& obj, std::string_view key, std::optional<int64_t>& out);
Error Get(const Json& obj, std::string_view key, Duration& out);
Error Get(const Json& obj, std::string_view key, Time& out);
Error Get(const Json& obj, std::string_view key, Header& out);
// A base64 byte string.
Error GetBytes(const Json& obj, std::string_view key, std::string& out);
// Any JSON value, kept as it was read.
Error GetRaw(const Json& obj, std::string_view key, Json& out);

// The exact text of the value under `key` of the object in `text`, chosen
// as Find chooses (a "null" when every match is null); nullopt when absent.
Result<std::optional<std::string_view>> RawFind(std::string_view text,
                                                std::string_view key);
// The exact text of each element of the array in `text`.
Result<std::vector<std::string_view>> RawElements(std::string_view text);

// Errors for records and lists of records, in JsonReader's words:
// `field "x": want <want>, got <type>` and "want object, got <type>".
Error TypeError(std::string_view key, const Json& got, std::string_view want);
Error NotObject(const Json& got, std::string_view record);

// Whether a raw value counts as empty for leaving it out.
inline bool RawEmpty(const Json& j) { return j.is_null() || j.is_discarded(); }

Json HeaderJson(const Header& h);

}  // namespace wire
}  // namespace truvel::daemonclient
