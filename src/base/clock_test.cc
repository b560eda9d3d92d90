/*
 * Checks the text forms, the parser and the fake clock against fixed instants. Formatting and
 * parsing are first tested separately through tables of literal strings, then chained so that an
 * instant must come back unchanged, including at both ends of the accepted range. Tests that
 * depend on the local zone switch TZ for a scope and restore it afterwards. The last test also
 * runs a reader and a writer thread on one fake clock.
 */
#include "base/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <thread>

namespace truvel {
namespace {

// Sets TZ for one test (POSIX zone strings need no zone database).
class ScopedTZ {
 public:
  // TZ belongs to the whole process, so nothing else should be using local time while this object
  // lives. The old value is copied because setenv may invalidate the pointer getenv returned.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ, so the change is applied explicitly.
    tzset();
  }
  ~ScopedTZ() {
    // The flag tells a TZ that was unset from one set to an empty string.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// The cases cover trimming, truncation, a leap day and an instant just before the epoch, where
// rounding toward zero would print the wrong second.
TEST(Clock, FormatUTC) {
  struct Case {
    Time t;
    const char *nano, *milli, *sec;
  } cases[] = {
      // "No time" as Go's zero time, as the wire and the journal have it.
      {Time{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z",
       "0001-01-01T00:00:00Z"},
      {FromUnix(1), "1970-01-01T00:00:01Z", "1970-01-01T00:00:01.000Z",
       "1970-01-01T00:00:01Z"},
      {FromUnix(1700000000, 500000000), "2023-11-14T22:13:20.5Z",
       "2023-11-14T22:13:20.500Z", "2023-11-14T22:13:20Z"},
      {FromUnix(1700000000, 999999999), "2023-11-14T22:13:20.999999999Z",
       "2023-11-14T22:13:20.999Z", "2023-11-14T22:13:20Z"},
      {FromUnix(1700000000, 1000), "2023-11-14T22:13:20.000001Z",
       "2023-11-14T22:13:20.000Z", "2023-11-14T22:13:20Z"},
      {FromUnixNano(-1), "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
      {FromUnix(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z",
       "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t, Zone::kUTC), c.nano);
    EXPECT_EQ(FormatRFC3339Milli(c.t, Zone::kUTC), c.milli);
    EXPECT_EQ(FormatRFC3339(c.t, Zone::kUTC), c.sec);
  }
}

TEST(Clock, FormatLocalZone) {
  Time t = FromUnix(1700000000, 120000000);
  {
    // POSIX zone strings count westward as positive, so "IST-5:30" means +05:30 and moves 22:13:20
    // to 03:43:20 the next day.
    ScopedTZ tz("IST-5:30");
    EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-15T03:43:20.12+05:30");
    EXPECT_EQ(FormatRFC3339Milli(t), "2023-11-15T03:43:20.120+05:30");
  }
  {
    ScopedTZ tz("ABC3");
    EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T19:13:20.12-03:00");
  }
  {
    // A local zone with no offset must also print Z rather than +00:00.
    ScopedTZ tz("UTC0");
    EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.12Z");
  }
}

// Accepted inputs must give the exact instant; rejected ones must fail with an error that quotes
// the input.
TEST(Clock, Parse) {
  struct Case {
    const char* in;
    Time want;
  } cases[] = {
      {"2023-11-14T22:13:20Z", FromUnix(1700000000)},
      {"2023-11-14T22:13:20.5Z", FromUnix(1700000000, 500000000)},
      {"2023-11-14T22:13:20.123456789Z", FromUnix(1700000000, 123456789)},
      {"2023-11-14T22:13:20.123456789999Z", FromUnix(1700000000, 123456789)},
      {"2023-11-15T03:43:20+05:30", FromUnix(1700000000)},
      {"2023-11-14T19:13:20.000-03:00", FromUnix(1700000000)},
      {"1969-12-31T23:59:59.999999999Z", FromUnixNano(-1)},
      {"0001-01-01T00:00:00Z", Time{}},
      // The offset brings these into range.
      {"1677-12-31T23:00:00-01:00", FromUnix(-9214560000)},
      {"2262-01-01T00:30:00+01:00", FromUnix(9214644600)},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // Stops the test here on failure, since the value is dereferenced next.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.in;
  }
  for (const char* bad :
       {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-11-14t22:13:20Z",
        "2023-11-14T22:13:20", "2023-11-14T22:13:20z", "2023-11-14T22:13:20.Z",
        "2023-13-14T22:13:20Z", "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z",
        "2023-11-14T22:60:00Z", "2023-11-14T22:13:20+5:30",
        "2023-11-14T22:13:20+05:30x", "3000-01-01T00:00:00Z",
        // Years in range that the offset takes out of it.
        "1678-01-01T00:00:00+23:59", "2261-12-31T23:59:59-23:59",
        "2262-01-01T00:00:00Z", "1677-12-31T23:59:59Z"}) {
    auto t = ParseRFC3339(bad);
    ASSERT_FALSE(t.has_value()) << bad;
    // A match at position 0 pins the prefix and the quoted input, leaving the reason after it free
    // to change.
    EXPECT_EQ(t.error().message().rfind(
                  std::string("parsing time \"") + bad + "\": ", 0),
              0u)
        << t.error().message();
  }
}

TEST(Clock, RoundTrip) {
  ScopedTZ tz("IST-5:30");
  // Zero is Time{}, which travels as year 1; the last value is one day and 1 ns before the epoch,
  // so its fraction must be counted upward from the earlier second.
  for (int64_t ns : {int64_t(0), int64_t(1), int64_t(1700000000123456789),
                     int64_t(-86400000000001)}) {
    for (Zone z : {Zone::kLocal, Zone::kUTC}) {
      auto t = ParseRFC3339(FormatRFC3339Nano(FromUnixNano(ns), z));
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(UnixNano(*t), ns);
    }
  }
}

// Whatever parses writes back, in any zone, to text that parses to it.
TEST(Clock, TheEdgesOfTheRangeRoundTrip) {
  // "AAA-14" is +14:00 and "BBB+12" is -12:00. They push the written year outside 1678 to 2261:
  // the last instant becomes 2262-01-01T13:59:59.999999999+14:00, which must still parse.
  for (const char* zone : {"UTC0", "AAA-14", "BBB+12", "IST-5:30"}) {
    ScopedTZ tz(zone);
    for (const char* in :
         {"1678-01-01T00:00:00Z", "2261-12-31T23:59:59.999999999Z",
          "1677-12-31T23:00:00-01:00", "2262-01-01T00:30:00+01:00"}) {
      auto t = ParseRFC3339(in);
      ASSERT_TRUE(t.has_value()) << in << ": " << t.error().message();
      for (Zone z : {Zone::kLocal, Zone::kUTC}) {
        auto back = ParseRFC3339(FormatRFC3339Nano(*t, z));
        ASSERT_TRUE(back.has_value()) << zone << " " << in;
        EXPECT_EQ(*back, *t);
      }
    }
  }
}

TEST(Clock, FakeClock) {
  FakeClock c(FromUnix(100));
  EXPECT_EQ(c.Now(), FromUnix(100));
  c.Advance(std::chrono::seconds(5));
  EXPECT_EQ(c.Now(), FromUnix(105));
  c.Set(FromUnix(7));
  EXPECT_EQ(c.Now(), FromUnix(7));
  // Readers and a writer at once (for the thread sanitizer).
  {
    // A jthread joins in its destructor, so both threads have finished when this block ends.
    std::jthread writer([&] {
      for (int i = 0; i < 1000; i++) c.Advance(Duration(1));
    });
    std::jthread reader([&] {
      Time last = c.Now();
      for (int i = 0; i < 1000; i++) {
        Time now = c.Now();
        // The writer moves the clock only forward, so successive readings can't decrease.
        EXPECT_GE(now, last);
        last = now;
      }
    });
  }
  // All 1000 steps of 1 ns must be there; a lost update would leave the clock short.
  EXPECT_EQ(c.Now(), FromUnix(7) + Duration(1000));
  // Assumes the machine's own clock is set later than November 14, 2023.
  EXPECT_GT(SystemClock().Now(), FromUnix(1700000000));
}

}  // namespace
}  // namespace truvel
