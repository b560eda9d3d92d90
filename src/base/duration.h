// Durations are nanosecond counts. They print as a Go program prints them
// (1m30s, 250ms, 2µs, 0s) and parse with the same grammar (units ns, us,
// µs, μs, ms, s, m, h; several parts such as 1h2m3.5s; an optional sign).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace truvel {

using Duration = std::chrono::nanoseconds;

// The Go form: largest units first, zero units below the largest kept,
// seconds with a trimmed decimal fraction; below one second a single unit.
std::string FormatDuration(Duration d);

// Parses the Go duration grammar. Errors read as Go's:
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "x" in duration "1x"
Result<Duration> ParseDuration(std::string_view s);

}  // namespace truvel
