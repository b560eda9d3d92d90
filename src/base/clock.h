// Wall-clock time, read through an injectable Clock so that tests decide
// what "now" is, and its RFC 3339 text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace truvel {

// A point in wall-clock time with nanosecond precision. The default value
// (the Unix epoch) stands for "no time" where a record needs one.
using Time = std::chrono::system_clock::time_point;
static_assert(std::is_same_v<Time::duration, std::chrono::nanoseconds>);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The process's real clock; lives forever.
const Clock& SystemClock();

// A clock that stands still until told to move; safe from several threads.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time Now() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

// Conversions with Unix time.
inline int64_t UnixNano(Time t) { return t.time_since_epoch().count(); }
inline Time FromUnixNano(int64_t ns) { return Time(Duration(ns)); }
inline Time FromUnix(int64_t sec, int64_t nsec = 0) {
  return Time(std::chrono::seconds(sec) + Duration(nsec));
}

// Which offset a time is written with: the local zone's at that instant, or
// UTC ("Z"). A zero offset is always written "Z", as Go does.
enum class Zone { kLocal, kUTC };

// 2006-01-02T15:04:05.999999999Z07:00: the fraction with trailing zeros
// trimmed, none at all when it is zero.
std::string FormatRFC3339Nano(Time t, Zone zone = Zone::kLocal);
// 2006-01-02T15:04:05.000Z07:00: always three fraction digits (truncated),
// the form of log lines.
std::string FormatRFC3339Milli(Time t, Zone zone = Zone::kLocal);
// 2006-01-02T15:04:05Z07:00: whole seconds (truncated).
std::string FormatRFC3339(Time t, Zone zone = Zone::kLocal);

// Time{} is written as Go's zero time, 0001-01-01T00:00:00Z (with the
// fraction digits of the form), as other programs write an unset time.
//
// Parses 2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm) with a fraction of
// any length (digits past nine are dropped). Go's zero time
// "0001-01-01T00:00:00Z" reads as Time{} so that records written by zero
// values round-trip. Only instants in the years 1678 to 2261 (UTC, the
// offset applied) are taken: those that every form above can write back.
// Error: "parsing time %q: <why>".
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace truvel
