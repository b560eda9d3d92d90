// An agent's replacement once it has served its turns: started beside
// its last one or by the turn after it, the old agent serving on until the
// replacement is greeted, and no replacement left behind.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "drivers/acp.h"
#include "drivers/acp_testutil.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace truvel::drivers {
namespace {

using namespace std::chrono_literals;
using acptest::AcpFixture;
using acptest::GroupGone;
using acptest::Recorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::Eventually;

class AcpReplacement : public AcpFixture {
 protected:
  // Agent processes of this test's driver still running, known by the
  // marker in their environment (a replacement started ahead reports its
  // group to no turn until it serves one).
  static int AgentsAlive() {
    std::string want =
        Sprintf("TRUVEL_RUNTIME_TURN=mail/acp-%d-", int64_t(::getpid()));
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream env(e.path() / "environ");
      std::string all((std::istreambuf_iterator<char>(env)), {});
      if (all.find(want) == std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string s((std::istreambuf_iterator<char>(stat)), {});
      size_t close = s.rfind(')');
      if (close != std::string::npos && s.substr(close + 2, 1) == "Z") continue;
      n++;
    }
    return n;
  }
};

TEST_F(AcpReplacement, AnAgentServesSixteenTurns) {
  // Its replacement loads its session, and is started either beside its
  // last turn (the default) or by the turn after it: the same messages,
  // only at another time.
  for (bool ahead : {true, false}) {
    SCOPED_TRACE(ahead ? "started ahead" : "started by the 17th turn");
    TearDown();
    SetUp();
    logs_.clear();
    ACP& d = Make(Manifest(), {}, acpPool{.replaceAhead = ahead});
    Recorder r1;
    auto first = Run("th-1", "1", "", &r1);
    ASSERT_TRUE(first.has_value());
    for (int i = 2; i <= 16; i++) {
      ASSERT_TRUE(Run("th-1", "n").has_value()) << i;
    }
    std::vector<std::string> sixteen = {"initialize", "session/new"};
    sixteen.insert(sixteen.end(), 16, "session/prompt");
    std::vector<std::string> before = sixteen;
    if (ahead) {
      // Greeted before the 17th turn comes.
      ASSERT_TRUE(Eventually([&] { return d.aheadReady("th-1"); }));
      before.push_back("initialize");
      EXPECT_EQ(d.spawns(), 2);
    } else {
      EXPECT_FALSE(d.aheadReady("th-1"));
      EXPECT_EQ(d.spawns(), 1);
    }
    EXPECT_EQ(Methods(), before);
    Recorder r17;
    auto last = Run("th-1", "the 17th", first->ResumeID, &r17);
    ASSERT_TRUE(last.has_value()) << last.error().message();
    EXPECT_EQ(last->Text, "echo: the 17th");
    EXPECT_EQ(d.spawns(), 2);
    EXPECT_EQ(last->ResumeID, first->ResumeID);
    EXPECT_THAT(logs_.str(), HasSubstr("why=\"it served 16 turns\""));
    std::vector<std::string> all = sixteen;
    all.insert(all.end(), {"initialize", "session/load", "session/prompt"});
    EXPECT_EQ(Methods(), all);
    // The 17th turn hears of its agent as if it had started it.
    ASSERT_EQ(r17.pgids.size(), 1u);
    EXPECT_NE(r17.LastPgid(), r1.LastPgid());
    EXPECT_THAT(r17.Texts("notice"),
                ElementsAre(Sprintf("agent started (pgid %d)", r17.LastPgid()),
                            "session " + first->ResumeID + " loaded"));
    EXPECT_TRUE(Eventually([&] { return GroupGone(r1.LastPgid()); }));
  }
}

TEST_F(AcpReplacement, AnAgentServesOnUntilItsReplacementIsGreeted) {
  std::string hold = dir_ + "/hold";
  ACP& d = Make({"--hold-init", hold});
  Recorder r1;
  auto first = Run("th-1", "1", "", &r1);
  ASSERT_TRUE(first.has_value());
  // From here on a new agent is not greeted until the file goes.
  std::ofstream(hold).put('x');
  for (int i = 2; i <= 20; i++) {
    Recorder r;
    ASSERT_TRUE(Run("th-1", "n", first->ResumeID, &r).has_value()) << i;
    EXPECT_THAT(r.pgids, ElementsAre(r1.LastPgid())) << i;
  }
  EXPECT_TRUE(Eventually([&] { return d.spawns() == 2; }));
  EXPECT_FALSE(d.aheadReady("th-1"));
  ASSERT_EQ(::unlink(hold.c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return d.aheadReady("th-1"); }));
  Recorder r21;
  auto next = Run("th-1", "21", first->ResumeID, &r21);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_NE(r21.LastPgid(), r1.LastPgid());
  EXPECT_EQ(next->ResumeID, first->ResumeID);
  EXPECT_THAT(logs_.str(), HasSubstr("why=\"it served 20 turns\""));
  EXPECT_EQ(Params("session/load").size(), 1u);
}

TEST_F(AcpReplacement, AReplacementThatIsNotGreetedInATurnTimeoutGivesWay) {
  // The old agent serves on for at most one turn_timeout; then the next
  // turn replaces it as without a replacement started ahead.
  std::string hold = dir_ + "/hold";
  config::Manifest m = Manifest({"--hold-init", hold});
  m.Limits.TurnTimeout = 1s;
  ACP& d = Make(m);
  Recorder r1;
  auto first = Run("th-1", "1", "", &r1);
  ASSERT_TRUE(first.has_value());
  std::ofstream(hold).put('x');
  for (int i = 2; i <= 16; i++) ASSERT_TRUE(Run("th-1", "n").has_value());
  ASSERT_TRUE(Eventually([&] { return d.aheadReady("th-1"); }));
  ASSERT_EQ(::unlink(hold.c_str()), 0);
  Recorder r17;
  auto next = Run("th-1", "17", first->ResumeID, &r17);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(d.spawns(), 3);
  EXPECT_NE(r17.LastPgid(), r1.LastPgid());
  EXPECT_THAT(logs_.str(),
              HasSubstr("msg=\"acp: the agent started ahead did not make it: "
                        "starting one\" thread=th-1 err=\"acp: turn stopped: "
                        "its start took longer than turn_timeout\""));
}

TEST_F(AcpReplacement, AReplacementStartedAheadGoesWithItsAgent) {
  // No replacement started ahead is left behind: not when the agent's
  // last turn kills it, not when Close comes before the next turn.
  ACP& d = Make({"--load-fails"});
  auto first = Run("th-1", "1");
  ASSERT_TRUE(first.has_value());
  for (int i = 2; i <= 15; i++) ASSERT_TRUE(Run("th-1", "n").has_value());
  // The 16th turn kills its agent, and the one started again for it.
  auto dies = Run("th-1", R"({"steps":[{"exit":3}]})");
  ASSERT_FALSE(dies.has_value());
  // The next turn gets an agent that (its load refused) starts a new
  // session.
  auto next = Run("th-1", "next", first->ResumeID);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_NE(next->ResumeID, first->ResumeID);
  // Of the agents started, only the one that serves is left.
  EXPECT_TRUE(Eventually([&] { return AgentsAlive() == 1; }));

  // Sixteen turns on th-2, then Close before a 17th: no agent left.
  for (int i = 1; i <= 16; i++) ASSERT_TRUE(Run("th-2", "n").has_value());
  d.Close();
  EXPECT_EQ(AgentsAlive(), 0);
}

}  // namespace
}  // namespace truvel::drivers
