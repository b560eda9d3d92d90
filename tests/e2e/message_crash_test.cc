// Exactly once in effect: a stream of messages while the runtime is killed
// with SIGKILL at random moments and started again. At the end every
// message has exactly one answer on the daemon's stream (after the stream's
// duplicate detection), none is left unanswered, and no worker is left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "message_stack.h"

namespace truvel::e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitized programs start and run several times slower: fewer rounds.
constexpr int kMessages = 50;
constexpr int kKills = 8;
#else
constexpr int kMessages = 200;
constexpr int kKills = 24;
#endif

using testkit::Count;
using testkit::WorkersOf;

// How what a killed runtime held comes back: its ack wait passing (short),
// or the daemon killed as well and started again, which forgets what was
// out (with an ack wait longer than the default duplicate window of old,
// so that an answer kept for a redelivery must still be known by its id).
struct Comeback {
  const char* name;
  const char* ack_wait;
  bool kill_daemon;
};

void PrintTo(const Comeback& c, std::ostream* os) { *os << c.name; }

class Crash : public Stack, public ::testing::WithParamInterface<Comeback> {};

TEST_P(Crash, EveryMessageAnsweredExactlyOnceAcrossKills) {
  const std::vector<std::string> daemon_flags = {"--ack-wait",
                                                 GetParam().ack_wait};
  StartDaemon(daemon_flags);
  Seat("crash", "answer.sh", {"0.02"});
  for (int i = 0; i < kMessages; i++) {
    Publish("crash", "c-" + std::to_string(i), "message " + std::to_string(i));
  }

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 250);
  for (int k = 0; k < kKills; k++) {
    size_t opened = Count(RuntimeLog(), "msg=\"seat session open\"");
    StartRuntime();
    ASSERT_TRUE(testkit::Eventually(
        [&] {
          return Count(RuntimeLog(), "msg=\"seat session open\"") > opened;
        },
        60s))
        << "round " << k;
    // A random moment into the work: between messages, mid-turn, mid-write.
    (void)Sleep(Context(),
                std::chrono::milliseconds(pause_ms(rng)));  // never cancelled
    runtime->Signal(SIGKILL);
    ASSERT_EQ(runtime->Wait(30s), 128 + SIGKILL);
    runtime.reset();
    if (GetParam().kill_daemon) {
      daemon->Signal(SIGKILL);
      ASSERT_EQ(daemon->Wait(30s), 128 + SIGKILL);
      StartDaemon(daemon_flags);
    }
  }

  StartRuntime();
  auto answered = [&] {
    std::set<std::string> replied;
    for (const auto& a : Answers("crash")) {
      replied.insert(a.json.value("in_reply_to", ""));
    }
    return replied.size();
  };
  ASSERT_TRUE(testkit::Eventually(
      [&] { return answered() == size_t(kMessages); }, 120s))
      << answered() << " of " << kMessages << " answered";
  EXPECT_EQ(StopRuntime(), 0);
  std::string log = RuntimeLog();
  std::cout << "orphans "
            << Count(log, "msg=\"a turn of a previous run did not finish\"")
            << " republished "
            << Count(log, "msg=\"redelivered after its turn finished")
            << " acked-only "
            << Count(log, "msg=\"a copy of an answered message: acking")
            << " opens " << Count(log, "msg=\"seat session open\"") << " busy "
            << Count(log, "another live session") << " blocked "
            << Read("seats.local.crash.blocked").size() << "\n";

  // One answer id per message, whatever happened: its kind and message id
  // are fixed by the journal before the first publication.
  std::map<std::string, std::set<std::string>> ids;
  for (const auto& a : Answers("crash")) {
    ids[a.json.value("in_reply_to", "")].insert(a.msg_id);
  }
  ASSERT_EQ(ids.size(), size_t(kMessages));
  for (int i = 0; i < kMessages; i++) {
    std::string id = "c-" + std::to_string(i);
    ASSERT_TRUE(ids.count(id)) << id;
    EXPECT_EQ(ids[id].size(), 1u) << id;
  }
  EXPECT_TRUE(testkit::Eventually([] { return WorkersOf("crash").empty(); }))
      << "workers left: " << WorkersOf("crash").size();
  EXPECT_GT(
      Count(RuntimeLog(), "msg=\"a turn of a previous run did not finish\"") +
          Count(RuntimeLog(), "msg=\"redelivered after"),
      0u)
      << "no kill landed inside a message's handling";
}

INSTANTIATE_TEST_SUITE_P(
    Comebacks, Crash,
    ::testing::Values(Comeback{"AckWaitPasses", "2s", false},
                      Comeback{"DaemonKilledToo", "3m", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace truvel::e2e
