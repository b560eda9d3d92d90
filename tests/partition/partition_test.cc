// Three machines as network namespaces, each with a JetStream node, a
// daemon and a runtime serving its own seat, cut apart and healed on a
// short schedule. What must hold: every send answered ok is answered once;
// a machine cut off from the majority refuses sends as unavailable and its
// status says it is not connected; no worker runs twice at once for one
// message; nothing is left running. Skipped where namespaces cannot be
// made (not root, no iproute2) or nats-server is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "kit/wait.h"
#include "partition/checks.h"
#include "partition/cluster.h"
#include "partition/netns.h"

using namespace std::chrono_literals;

namespace truvel::partition {
namespace {

class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/nats-server", X_OK) != 0 &&
        access("/usr/bin/nats-server", X_OK) != 0) {
      GTEST_SKIP() << "no nats-server";
    }
    if (std::string why = CannotMakeNamespaces(); !why.empty()) {
      GTEST_SKIP() << "network namespaces cannot be made here: " << why;
    }
    ASSERT_FALSE(m_.Make());
    c_ = std::make_unique<Cluster>(m_);
    Error e = c_->Start();
    ASSERT_FALSE(e) << e.message();
  }
  void TearDown() override {
    c_.reset();
    // Every program the test started has ended with its cluster: none is
    // left in the machines (Remove would kill it, but it is a fault).
    EXPECT_TRUE(m_.Pids().empty()) << m_.Pids().size() << " left running";
    m_.Remove();
  }

  // Sends `id` again (as a user would, by the same id) until answered ok.
  void SendUntilOk(int from, int to, const std::string& id) {
    ASSERT_TRUE(testkit::Eventually(
        [&] { return c_->Send(from, Cluster::SeatOf(to), id); }, 120s))
        << id << "\n"
        << c_->Logs();
  }
  // A round of sends from every machine to every seat.
  void Round(const std::string& tag, const std::vector<int>& from) {
    for (int f : from) {
      for (int to = 0; to < Machines::kCount; to++) {
        SendUntilOk(f, to, tag + "-" + std::to_string(f) + std::to_string(to));
      }
    }
  }
  void ExpectAllAnsweredOnce() {
    Tally t = Settle(*c_, 0, 180s);
    EXPECT_EQ(t.unanswered, 0u);
    EXPECT_EQ(t.duplicates, 0u);
    EXPECT_EQ(t.once, t.okd);
    EXPECT_TRUE(t.overlaps.empty()) << t.overlaps.front();
    for (const auto& b : t.bad) ADD_FAILURE() << b;
    if (HasFailure()) ADD_FAILURE() << c_->Logs();
  }
  // The cut-off machine `i` holds its sessions but cannot keep messages.
  void ExpectCutOff(int i) {
    ASSERT_TRUE(testkit::Eventually(
        [&] { return c_->Connected(i) == std::optional<bool>(false); }, 90s))
        << c_->Logs();
    testkit::Ran st = c_->Status(i);
    EXPECT_NE(st.out.find("not connected"), std::string::npos) << st.out;
    EXPECT_FALSE(
        c_->Send(i, Cluster::SeatOf(i), "refused-" + std::to_string(i)))
        << "a cut-off machine took a message it cannot keep";
  }

  Machines m_;
  std::unique_ptr<Cluster> c_;
};

TEST_F(PartitionTest, ACutOffMachineRefusesAndAnswersOnceAfterTheHeal) {
  Round("r0", {0, 1, 2});
  ASSERT_FALSE(m_.CutOff(2, Machines::Cut::kLinkDown));
  ExpectCutOff(2);
  // The majority keeps taking messages, the cut-off seat's too: they wait
  // in the stream for the heal.
  Round("r1", {0, 1});
  ASSERT_FALSE(m_.Heal(2));
  auto healed = SteadyClock::now();
  ASSERT_TRUE(testkit::Eventually(
      [&] { return c_->Connected(2) == std::optional<bool>(true); }, 90s))
      << c_->Logs();
  // Sent until answered, each try a message of its own (all must be
  // answered once): just after the heal the stream may still catch up,
  // and a send then answers unavailable.
  int tries = 0;
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        return c_->SendWait(2, Cluster::SeatOf(2),
                            "after-heal-" + std::to_string(tries++), 30s);
      },
      180s))
      << c_->LastError() << "\n"
      << c_->Logs();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      SteadyClock::now() - healed);
  RecordProperty("answer_after_heal_ms", std::to_string(took.count()));
  Round("r2", {0, 1, 2});
  ExpectAllAnsweredOnce();
}

// The stream's leader is cut off (packets lost) while a daemon and the
// cut-off runtime are killed; then a node is killed while another machine
// is cut (no majority anywhere for a while); then every link is slow.
TEST_F(PartitionTest, LeaderCutKillsDuringCutsAndSlowLinks) {
  // Not yet part of every run: after a node's kill -9 the copies of the
  // stream on nats-server 2.9.10 were seen to disagree, and a seat session
  // opened while its node could not write stayed deaf; until both are
  // understood this schedule loses answers now and then.
  if (!getenv("TRUVEL_PARTITION_KILLS")) {
    GTEST_SKIP() << "kills during cuts: set TRUVEL_PARTITION_KILLS=1 to run";
  }
  Round("r0", {0, 1, 2});
  std::string leader;
  ASSERT_TRUE(testkit::Eventually(
      [&] { return !(leader = c_->StreamLeader(0)).empty(); }, 60s));
  const int l = leader.back() - '0';
  const int a = (l + 1) % 3, b = (l + 2) % 3;

  ASSERT_FALSE(m_.CutOff(l, Machines::Cut::kLoss));
  ExpectCutOff(l);
  c_->KillRuntime(l);
  c_->KillDaemon(a);
  ASSERT_FALSE(c_->StartDaemon(a));
  c_->StartRuntime(l);
  Round("r1", {a, b});
  ASSERT_FALSE(m_.Heal(l));
  ASSERT_TRUE(testkit::Eventually(
      [&] { return c_->Connected(l) == std::optional<bool>(true); }, 90s))
      << c_->Logs();

  // One machine cut and another's node killed: no two nodes see each
  // other, so nothing is taken anywhere until both come back.
  ASSERT_FALSE(m_.CutOff(a, Machines::Cut::kLinkDown));
  c_->KillNode(b);
  ExpectCutOff(a);
  EXPECT_FALSE(c_->Send(l, Cluster::SeatOf(l), "no-majority"));
  ASSERT_FALSE(c_->StartNode(b));
  ASSERT_FALSE(m_.Heal(a));

  for (int i = 0; i < Machines::kCount; i++) ASSERT_FALSE(m_.Slow(i, 40, 20));
  Round("r2", {0, 1, 2});
  for (int i = 0; i < Machines::kCount; i++) ASSERT_FALSE(m_.Heal(i));
  ExpectAllAnsweredOnce();
}

}  // namespace
}  // namespace truvel::partition
