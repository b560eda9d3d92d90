// Threads the system refuses (a limit on processes, a pids cgroup): the
// step that needed one fails with a logged error and is tried again after
// the usual pause; the runtime and the other seats go on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "base/thread.h"
#include "supervisor/testing/harness.h"

namespace truvel::supervisor::testing {
namespace {

using ::testing::HasSubstr;

// Refuses the first `n` starts of each named thread.
class Refusals {
 public:
  explicit Refusals(std::map<std::string, int> n) : left_(std::move(n)) {
    SetThreadRefusalForTest([this](std::string_view name) {
      std::lock_guard<std::mutex> l(mu_);
      auto it = left_.find(std::string(name));
      if (it == left_.end() || it->second == 0) return false;
      it->second--;
      return true;
    });
  }
  ~Refusals() { SetThreadRefusalForTest({}); }

 private:
  std::mutex mu_;
  std::map<std::string, int> left_;
};

using ThreadRefusal = Harness;

TEST_F(ThreadRefusal, ARefusedSeatIsRetriedWhileTheOthersRun) {
  Refusals r({{"seat", 1}, {"seat-pull", 1}});
  Start({TestManifest("a"), TestManifest("b")});
  ASSERT_TRUE(WaitRecords("cannot start the seat: retrying"));
  auto refused = Records("cannot start the seat: retrying");
  EXPECT_THAT(refused[0], HasSubstr("level=ERROR"));
  EXPECT_EQ(LogAttr(refused[0], "seat"), "a");
  EXPECT_THAT(LogAttr(refused[0], "err"), HasSubstr("start thread: "));
  // The refused pull loop ends that session's serving; it is reopened.
  ASSERT_TRUE(WaitRecords("seat session lost: reopening"));
  EXPECT_THAT(LogAttr(Records("seat session lost: reopening")[0], "err"),
              HasSubstr("pull loop: start thread: "));
  ASSERT_TRUE(Seat("a"));
  ASSERT_TRUE(Seat("b"));
  ASSERT_TRUE(WaitRecords("seat session open", 3));
  Stop();
  EXPECT_FALSE(runErr);
}

TEST_F(ThreadRefusal, AMessageWithoutItsHeartbeatGoesBackAndComesAgain) {
  Refusals r({{"heartbeat", 1}});
  Start({TestManifest("a")});
  dc::Event ev{
      .Subject = "seats.dev.a.inbox",
      .Data = R"({"tenant":"acme","env":"dev","seat":"a","text":"hi"})",
      .AckID = "ack-1",
      .Stream = "SEATS",
      .Seq = 1,
      .Delivered = 1};
  daemon->Deliver(ev);
  ASSERT_TRUE(WaitRecords("cannot start the message's heartbeat"));
  ASSERT_TRUE(testkit::Eventually([&] {
    auto acks = daemon->Acks();
    return !acks.empty() && acks[0].kind == "nak";
  }));
  ev.AckID = "ack-2";
  ev.Delivered = 2;
  daemon->Deliver(ev);
  ASSERT_TRUE(WaitRecords("acked"));
  Stop();
  EXPECT_FALSE(runErr);
}

}  // namespace
}  // namespace truvel::supervisor::testing
