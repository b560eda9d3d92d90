/*
 * Pins the exact form of network subjects, archive session ids and id checks, and the pause
 * lengths Backoff hands out. The name tests compare whole strings, so a change to the format or
 * the hash input shows at once. The Backoff tests accept a range from half the step to the full
 * step, as the pause within a step is not fixed.
 */
#include "daemonclient/names.h"

#include <gtest/gtest.h>

#include "daemonclient/backoff.h"

namespace truvel::daemonclient {
namespace {

using namespace std::chrono_literals;

TEST(Names, SubjectAndThreadSessionID) {
  EXPECT_EQ(Subject("dev", "alice", "status"), "seats.dev.alice.status");
  std::string id = ThreadSessionID("env1", "thread-9");
  EXPECT_EQ(id, "th_2ff8116e3b5d7806be2fcdcbfdf6207282360ac1");
  // Three bytes of "th_" and 40 hex digits for the 20 hash bytes.
  EXPECT_EQ(id.size(), 43u);
  EXPECT_TRUE(ValidArchiveID(id));
  // The zero bytes keep "a"+"bc" apart from "ab"+"c".
  EXPECT_NE(ThreadSessionID("a", "bc"), ThreadSessionID("ab", "c"));
}

TEST(Names, ArchiveIDsAndThreads) {
  struct Case {
    std::string s;
    bool id, thread;
  };
  // Seven characters are too few for a session id but enough for a thread, and a dot is allowed
  // only in a thread.
  for (const auto& c : std::vector<Case>{
           {"abcdefgh", true, true},
           {"abcdefg", false, true},
           {"A-b_c0123", true, true},
           {"a.b.c.d.e", false, true},
           {"", false, false},
           {"a", false, true},
           {std::string(128, 'x'), true, true},
           {std::string(129, 'x'), false, false},
           {"abcdefgh ", false, false},
           {"abcdefgh\n", false, false},
           {"abc/defgh", false, false},
           {"abcdéfgh", false, false},
       }) {
    EXPECT_EQ(ValidArchiveID(c.s), c.id) << c.s;
    EXPECT_EQ(ValidArchiveThread(c.s), c.thread) << c.s;
  }
}

TEST(Backoff, PausesDoubleUpToTheCeiling) {
  struct Range {
    Duration lo, hi;
  };
  // Steps of 1, 2, 4, 8 and 16 s; the sixth would be 32 s, so the 30 s ceiling makes its range 15
  // to 30 s.
  std::vector<Range> want = {{500ms, 1s}, {1s, 2s},   {2s, 4s},  {4s, 8s},
                             {8s, 16s},   {15s, 30s}, {15s, 30s}};
  for (int i = 0; i < 40; i++) want.push_back({15s, 30s});
  Backoff b{.Min = 1s, .Max = 30s};
  // The second round shows that Reset goes back to the first step.
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < want.size(); i++) {
      Duration d = b.Next();
      EXPECT_GE(d, want[i].lo) << "attempt " << i;
      EXPECT_LE(d, want[i].hi) << "attempt " << i;
    }
    b.Reset();
  }
}

TEST(Backoff, DefaultsAndOddSettings) {
  struct Case {
    Duration min, max;
    std::vector<Duration> steps;  // the full delay of each attempt
  };
  // A base of zero or less counts as 1 s, and a zero ceiling as 30 s.
  for (const auto& c : std::vector<Case>{
           {0s, 0s, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
           {-5s, 10s, {1s, 2s, 4s, 8s, 10s}},
           {2s, 1s, {2s, 4s, 8s, 16s, 30s}},  // max below base: 30s
           {1ns, 1h, {1ns, 2ns, 4ns}},
           {1h, 10000h, {1h, 2h, 4h}},
       }) {
    Backoff b{.Min = c.min, .Max = c.max};
    for (Duration step : c.steps) {
      Duration d = b.Next();
      EXPECT_GE(d, step / 2);
      EXPECT_LE(d, step);
    }
  }
  // Far past the shift cap the step stays at the ceiling, without overflow.
  Backoff huge{.Min = Duration(INT64_MAX / 4), .Max = Duration(INT64_MAX)};
  for (int i = 0; i < 30; i++) EXPECT_GT(huge.Next(), Duration::zero());
}

}  // namespace
}  // namespace truvel::daemonclient
