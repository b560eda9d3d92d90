/*
 * Checks the logger's exact output text, its level filtering and its behaviour under threads. The
 * fixture supplies a fixed clock and a Writer that collects into a string, so whole lines can be
 * compared byte for byte. LogQuote and AppendAttr are also tested directly through tables of input
 * and expected text. The concurrency test swaps in a sink of its own that counts the Write calls.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <thread>

namespace truvel {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins the zone so the expected times can end in Z on any machine; tzset makes the C library
    // read the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 1700000000 seconds is 22:13:20 UTC on 14 November 2023, and the 123456789 nanoseconds show as
  // .123.
  FakeClock clock_{FromUnix(1700000000, 123456789)};
  StringWriter out_;
};

constexpr char kTime[] = "time=2023-11-14T22:13:20.123Z";

TEST_F(LogTest, LineShape) {
  Logger log(&out_, Level::kInfo, &clock_);
  // The duration counts nanoseconds, so 1500000000 prints as 1.5s.
  log.Info("turn finished", {{"seat", "a"}, {"took", Duration(1500000000)}});
  log.Warn("x");
  log.Error("", {{"err", Error::New("daemon: not running")}});
  EXPECT_EQ(out_.str(),
            std::string(kTime) +
                " level=INFO msg=\"turn finished\" seat=a took=1.5s\n" + kTime +
                " level=WARN msg=x\n" + kTime +
                " level=ERROR msg=\"\" err=\"daemon: not running\"\n");
}

// A backslash alone doesn't cause quoting and stays single. U+FFFD is quoted but kept unescaped
// inside the quotes, while the lone byte 0xff is written as \xff.
TEST_F(LogTest, ValueQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a\"b", "\"a\\\"b\""},
      {"k=v", "\"k=v\""},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {"back\\slash", "back\\slash"},
      {"del\x7f", "del\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"<&>", "<&>"},
      {"\xcd\xb8", "\"\\u0378\""},          // unassigned: not printable
      {"zw\xe2\x80\x8b", "\"zw\\u200b\""},  // zero-width space
      {"\xe1\x9a\x80", "\"\\u1680\""},      // Unicode white space
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogQuote(c.in), c.want) << c.in;
  }
}

// Each row goes through Attr's conversion first: -3 is stored as int64_t, the largest uint64_t
// keeps its unsigned type, and 90 minutes becomes a Duration. The floating point rows sit on both
// sides of the switch to an exponent: 100000 and 0.0001 stay plain, 1e6 and 0.000015 don't.
TEST_F(LogTest, ValueKinds) {
  struct Case {
    Attr attr;
    std::string want;
  } cases[] = {
      {{"n", -3}, " n=-3"},
      {{"u", uint64_t(18446744073709551615u)}, " u=18446744073709551615"},
      {{"f", 1.5}, " f=1.5"},
      {{"f", 100000.0}, " f=100000"},
      {{"f", 1e6}, " f=1e+06"},
      {{"f", 0.0001}, " f=0.0001"},
      {{"f", 0.000015}, " f=1.5e-05"},
      {{"f", -INFINITY}, " f=-Inf"},
      {{"b", true}, " b=true"},
      {{"d", Duration(0)}, " d=0s"},
      {{"d", std::chrono::minutes(90)}, " d=1h30m0s"},
      {{"e", Error()}, " e=<nil>"},
      {{"t", FromUnix(0, 5000000)}, " t=1970-01-01T00:00:00.005Z"},
      {{"s", std::string("x y")}, " s=\"x y\""},
      {{"odd key", "v"}, " \"odd key\"=v"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendAttr(out, c.attr);
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(LogTest, WithAttrsComeFirstAndLevelsFilter) {
  Logger base(&out_, Level::kInfo, &clock_);
  Logger seat = base.With({{"seat", "web"}});
  // Derived from an already derived logger, so seat must come before seq, and the record's own
  // kind last.
  Logger msg = seat.With({{"seq", 7}, {"msg_id", "m1"}, {"delivered", 1}});
  msg.Info("published", {{"kind", "answer"}});
  // Debug is -4, below the Info threshold of 0, so this must leave no trace in the output.
  seat.Debug("hidden");
  base.Info("plain");
  EXPECT_EQ(out_.str(),
            std::string(kTime) +
                " level=INFO msg=published seat=web seq=7 msg_id=m1 "
                "delivered=1 kind=answer\n" +
                kTime + " level=INFO msg=plain\n");
  // Drops the earlier lines so that the next comparison sees only what follows the level change.
  out_.clear();
  base.SetLevel(Level::kDebug);  // shared by the derived loggers
  seat.Debug("shown");
  EXPECT_EQ(out_.str(),
            std::string(kTime) + " level=DEBUG msg=shown seat=web\n");
  Logger().Error("discarded");  // writes nowhere, does not crash
}

TEST_F(LogTest, ParseLevel) {
  struct Case {
    const char* in;
    Level want;
  } ok[] = {{"debug", Level::kDebug},
            {"INFO", Level::kInfo},
            {"Warn", Level::kWarn},
            {"error", Level::kError}};
  for (const auto& c : ok) {
    auto l = ParseLevel(c.in);
    ASSERT_TRUE(l.has_value()) << c.in;
    EXPECT_EQ(*l, c.want);
  }
  // These pin down that matching is exact apart from letter case: " info" isn't trimmed and
  // "warning" isn't taken for warn.
  for (const char* bad : {"", "warning", "trace", " info"}) {
    auto l = ParseLevel(bad);
    ASSERT_FALSE(l.has_value()) << bad;
    EXPECT_EQ(l.error().message(), std::string("log level \"") + bad +
                                       "\": want debug, info, warn or error");
  }
}

// Lines from many threads arrive whole, one Write each.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
  // Has its own lock, so the counter and buffer stay consistent whatever the logger does. A line
  // sent in two pieces would still show, as a count above the expected one.
  struct Counting : Writer {
    Error Write(std::string_view s) override {
      std::lock_guard<std::mutex> l(mu);
      writes++;
      buf.append(s);
      return Error();
    }
    std::mutex mu;
    int writes = 0;
    std::string buf;
  } sink;
  Logger log(&sink, Level::kInfo, &clock_);
  constexpr int kThreads = 8, kLines = 200;
  {
    // The closing brace of this block joins every jthread, so the checks after it can read the
    // sink without its lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop changes it while earlier threads run; log outlives
      // them all and is captured by reference.
      threads.emplace_back([&, t] {
        Logger l = log.With({{"thread", t}});
        for (int i = 0; i < kLines; i++) l.Info("tick tock", {{"i", i}});
      });
    }
  }
  // One Write per record: 8 threads times 200 lines is 1600.
  EXPECT_EQ(sink.writes, kThreads * kLines);
  size_t lines = 0, start = 0;
  // Visits each newline-ended piece, moving start just past the newline found.
  for (size_t nl; (nl = sink.buf.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    std::string_view line(sink.buf.data() + start, nl - start);
    const std::string prefix =
        std::string(kTime) + " level=INFO msg=\"tick tock\" thread=";
    // substr stops at the end of a shorter line, so a torn line fails the comparison instead of
    // throwing.
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_NE(line.find(" i="), std::string_view::npos);
    lines++;
  }
  EXPECT_EQ(lines, size_t(kThreads * kLines));
}

}  // namespace
}  // namespace truvel
