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
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"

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

// Typed reads of a value picked beforehand for `key` (base's JsonFind or
// JsonFindEach): nullptr or null leaves `out` unchanged and succeeds; a
// value of another type is an error naming the key. T is std::string,
// bool, int64_t, uint64_t, std::optional<int64_t>, Duration, Time or
// Header. Each scalar read goes through JsonReader, so that the socket's
// records report faults exactly as every other record does.
template <class T>
truvel::Error Read(const Json* v, std::string_view key, T& out);
// A base64 byte string.
truvel::Error ReadBytes(const Json* v, std::string_view key, std::string& out);
// Any JSON value, kept as it was read.
truvel::Error ReadRaw(const Json* v, std::string_view key, Json& out);

// The same reads of the member `key` of `obj`, picked as Find picks it.
template <class T>
truvel::Error Get(const Json& obj, std::string_view key, T& out) {
  return Read(Find(obj, key), key, out);
}
inline truvel::Error GetBytes(const Json& obj, std::string_view key,
                              std::string& out) {
  return ReadBytes(Find(obj, key), key, out);
}
inline truvel::Error GetRaw(const Json& obj, std::string_view key, Json& out) {
  return ReadRaw(Find(obj, key), key, out);
}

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

// ---- template definitions ----

truvel::Error ReadHeader(const Json* v, std::string_view key, Header& out);

template <class T>
truvel::Error Read(const Json* v, std::string_view key, T& out) {
  if constexpr (std::is_same_v<T, Header>) {
    return ReadHeader(v, key, out);
  } else {
    JsonReader r;
    if constexpr (std::is_same_v<T, std::string>) {
      r.String(key, v, &out);
    } else if constexpr (std::is_same_v<T, bool>) {
      r.Bool(key, v, &out);
    } else if constexpr (std::is_same_v<T, Duration>) {
      r.Duration(key, v, &out);
    } else if constexpr (std::is_same_v<T, Time>) {
      r.Time(key, v, &out);
    } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
      int64_t n = 0;
      if (r.Int(key, v, &n)) out = n;
    } else {
      static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>);
      r.Int(key, v, &out);
    }
    return r.Finish();
  }
}

}  // namespace wire
}  // namespace truvel::daemonclient
