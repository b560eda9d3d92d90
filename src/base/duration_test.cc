/*
 * Runs tables of inputs through FormatDuration and ParseDuration and compares whole results, error
 * texts included, so a change in wording or quoting fails too. Many rows sit at the edges of the
 * grammar or of the signed 64-bit nanosecond range.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace truvel {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FormatDuration, GoForms) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Below one second a single unit is used: 1100 ns takes the microsecond branch with three
  // fraction digits, 1.100, and trimming the zeros gives 1.1. From one second up, lower units stay
  // even when zero, as in 5m0s. The minimum has no positive int64 counterpart, so its size is
  // computed unsigned.
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {microseconds(2), "2\xc2\xb5s"},
      {milliseconds(250), "250ms"},
      {nanoseconds(2200000), "2.2ms"},
      {seconds(15), "15s"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {minutes(5), "5m0s"},
      {minutes(10), "10m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + seconds(1) + milliseconds(1), "1h0m1.001s"},
      {-seconds(5), "-5s"},
      {-nanoseconds(1), "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()),
       "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(ParseDuration, Grammar) {
  struct Case {
    const char* in;
    Duration want;
  };
  // Digits on one side of the point are enough, as in .5s and 1.s. In 1.5h the fraction is 5 with
  // scale 10, which adds 5 * (3600 s / 10) = 1800 s to the hour. The last row reaches exactly
  // 1<<63, which is allowed only with a minus sign.
  const Case ok[] = {
      {"0", Duration(0)},
      {"5s", seconds(5)},
      {"30s", seconds(30)},
      {"1m30s", seconds(90)},
      {"500ms", milliseconds(500)},
      {"2h", hours(2)},
      {"1.5h", minutes(90)},
      {"-1.5s", -milliseconds(1500)},
      {"+5m", minutes(5)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) +
                              microseconds(5) + nanoseconds(6)},
      {"3\xc2\xb5s", microseconds(3)},
      {"3\xce\xbcs", microseconds(3)},
      {"0.000000001s", nanoseconds(1)},
      {"9223372036854775807ns", nanoseconds(9223372036854775807LL)},
      {"-9223372036854775808ns",
       nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const Case& c : ok) {
    auto got = ParseDuration(c.in);
    // Ends the test on an error, since *got below needs a value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  struct Bad {
    const char* in;
    const char* err;
  };
  // 3000000h fails before multiplying, as 1<<63 divided by an hour's nanoseconds is 2562047. The
  // 2562047h row is one nanosecond past the maximum. In 1s2 the first part parses and the 2 then
  // lacks a unit. Byte 0x7f stays as it is because quote writes \x only for bytes below a space or
  // from 0x80 up.
  const Bad bad[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {"9223372036854775808ns",
       "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      // Parts that together pass the range, also when the sum would wrap
      // to exactly 0 (which a manifest reads as "the default").
      {"9223372036854775808ns9223372036854775808ns",
       "time: invalid duration "
       "\"9223372036854775808ns9223372036854775808ns\""},
      {"-9223372036854775808ns1ns",
       "time: invalid duration \"-9223372036854775808ns1ns\""},
      {"2562047h47m16.854775808s",
       "time: invalid duration \"2562047h47m16.854775808s\""},
      // The time package quotes with \x escapes for all but printable
      // ASCII, unlike strconv.Quote.
      {"1\xc2\xb5",
       "time: unknown unit \"\\xc2\\xb5\" in duration "
       "\"1\\xc2\\xb5\""},
      {"1\t", "time: unknown unit \"\\x09\" in duration \"1\\x09\""},
      {"\"1s", "time: invalid duration \"\\\"1s\""},
      {"1s\x7f", "time: unknown unit \"s\x7f\" in duration \"1s\x7f\""},
      {"x\xff", "time: invalid duration \"x\\xff\""},
  };
  for (const Bad& c : bad) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

}  // namespace
}  // namespace truvel
