/*
 * Runs whole turns against an agent scripted by the prompt's JSON and checks how its permission
 * requests are settled under each policy. Ask and Options build the request, and Prompt wraps the
 * steps into a script. The agent echoes the answer it got into its text, so a result shows the
 * agent's side while the Recorder shows the events of the turn. What the agent received is read
 * back through Params and Received, and the driver's spawn count tells whether an agent was kept
 * or replaced.
 */
#include <atomic>

#include "base/format.h"
#include "drivers/acp.h"
#include "drivers/acp_testutil.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace truvel::drivers {
namespace {

using namespace std::chrono_literals;
using acptest::AcpFixture;
using acptest::Recorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A permission step with these options (kind:id pairs) and tool call.
std::string Ask(
    const std::string& options,
    const std::string& toolCall =
        R"({"toolCallId":"c1","title":"Edit notes.md","kind":"edit","rawInput":{"path":"notes.md"}})") {
  // With echo the agent adds the answer to its own text, as "[selected ao]" or "[cancelled]",
  // which the tests then find in the result.
  return R"({"permission":{"toolCall":)" + toolCall + R"(,"options":)" +
         options + R"(},"echo":true})";
}

// Pairs are kind first, id second, and the id doubles as the name: {"allow_once", "ao"} gives
// {"optionId":"ao","name":"ao","kind":"allow_once"}.
std::string Options(
    std::initializer_list<std::pair<const char*, const char*>> kv) {
  std::string out = "[";
  for (const auto& [kind, id] : kv) {
    // A size over 1 means that something already follows the opening bracket.
    if (out.size() > 1) out += ",";
    out +=
        Sprintf(R"({"optionId":"%s","name":"%s","kind":"%s"})", id, id, kind);
  }
  return out + "]";
}

class AcpPermissions : public AcpFixture {
 protected:
  // Takes steps already joined by commas, so callers can mix Ask with literal steps.
  std::string Prompt(const std::string& steps) {
    return R"({"steps":[)" + steps + "]}";
  }
};

// The cases cover an empty policy acting as auto, the preferred kind winning over the agent's
// order, an unknown kind taken by auto, and offers that hold nothing the policy may pick, which
// are cancelled.
TEST_F(AcpPermissions, AutoAndDenyChooseAnOffer) {
  struct Case {
    std::string policy, options, answer, outcome;
  } cases[] = {
      {"", Options({{"allow_always", "aa"}, {"allow_once", "ao"}}),
       "[selected ao]", "selected ao (auto)"},
      {"auto", Options({{"reject_once", "ro"}, {"reject_always", "ra"}}),
       "[cancelled]", "cancelled (auto)"},
      {"auto", Options({{"reject_once", "ro"}, {"ask", "other"}}),
       "[selected other]", "selected other (auto)"},
      {"deny",
       Options({{"allow_once", "ao"},
                {"reject_always", "ra"},
                {"reject_once", "ro"}}),
       "[selected ro]", "selected ro (deny)"},
      {"deny", Options({{"allow_once", "ao"}}), "[cancelled]",
       "cancelled (deny)"},
  };
  for (const auto& c : cases) {
    config::Manifest m = Manifest();
    m.Driver.Permissions = c.policy;
    Make(m);
    Recorder rec;
    auto got = Run("th-1", Prompt(Ask(c.options)), "", &rec);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Text, c.answer) << c.policy << " " << c.options;
    auto p = rec.Of("permission");
    // Stops the test here on a wrong count, since p[0] is read next.
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], (Event{.Type = "permission",
                           .Tool = "Edit notes.md",
                           .ToolKind = "edit",
                           .Input = R"({"path":"notes.md"})",
                           .Outcome = c.outcome}));
  }
  // This is the line of the last case: deny found no reject option, so the logged option is empty.
  EXPECT_THAT(logs_.str(),
              HasSubstr("msg=\"acp: permission asked\" tool=\"Edit notes.md\" "
                        "kind=edit by=deny outcome=cancelled option=\"\""));
}

// Permit is left unset, so both requests go straight to the hold. The second arrives when the turn
// is already gated, which shows what happens once per turn and what happens per request.
TEST_F(AcpPermissions, AGateWithNobodyAttachedBlocksTheTurn) {
  config::Manifest m = Manifest();
  m.Driver.Permissions = "gate";
  ACP& d = Make(m);
  std::string options = Options({{"allow_once", "ao"}, {"reject_once", "ro"}});
  Recorder rec;
  auto got = Run(
      "th-1",
      Prompt(R"({"chunk":"Looking at it."},)" + Ask(options) + "," +
             Ask(options,
                 R"({"toolCallId":"c2","kind":"execute","rawInput":null})") +
             R"(,{"waitCancel":true})"),
      "", &rec);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Kind, "blocked");
  EXPECT_EQ(got->Reason, "permission");
  // The first request alone is described, yet both answers appear: the gate's text is set once,
  // while the agent's text is collected until the prompt ends.
  EXPECT_EQ(got->Text,
            "The agent asked for permission to run a tool, and this seat gates "
            "that (driver.permissions: gate).\n\nTool: Edit notes.md (edit)\n"
            "Input: {\"path\":\"notes.md\"}\n\nThe agent's answer so far:\n"
            "Looking at it.[selected ro][selected ro]");
  EXPECT_FALSE(got->ResumeID.empty());
  // Both requests were rejected; the prompt was cancelled once.
  auto p = rec.Of("permission");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Outcome, "selected ro (gate)");
  // Without a title the tool call's id names the tool; a null input is
  // none.
  EXPECT_EQ(p[1], (Event{.Type = "permission",
                         .Tool = "c2",
                         .ToolKind = "execute",
                         .Outcome = "selected ro (gate)"}));
  ASSERT_EQ(Params("session/cancel").size(), 1u);
  EXPECT_EQ(Params("session/cancel")[0]["sessionId"], got->ResumeID);

  // The prompt ended without an error, so the agent stays warm.
  Recorder next;
  // The agent ended its prompt on the cancel, within the grace period, so the same process can
  // serve this turn.
  auto again = Run("th-1", "hi", got->ResumeID, &next);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->Kind, "done");
  EXPECT_EQ(d.spawns(), 1);
}

TEST_F(AcpPermissions, AGatedAgentThatDoesNotStopIsStoppedByTheGate) {
  config::Manifest m = Manifest();
  m.Driver.Permissions = "gate";
  ACP& d = Make(m);
  // With no reject_once on offer, the hold falls back to reject_always.
  std::string options = Options({{"reject_always", "ra"}});
  // The agent takes the rejection and goes on waiting: two seconds later
  // the gate ends the prompt itself, and the agent is closed.
  Recorder rec;
  auto got = Run("th-1", Prompt(Ask(options) + R"(,{"hang":true})"), "", &rec);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Kind, "blocked");
  EXPECT_EQ(got->Reason, "permission");
  EXPECT_THAT(got->Text, HasSubstr("Tool: Edit notes.md (edit)"));
  EXPECT_THAT(got->Text, HasSubstr("[selected ra]"));
  EXPECT_TRUE(acptest::GroupGone(rec.LastPgid()));
  ASSERT_EQ(Params("session/cancel").size(), 1u);
  // The closed agent cannot be reused, so this turn starts the second one.
  ASSERT_TRUE(Run("th-1", "hi").has_value());
  EXPECT_EQ(d.spawns(), 2);
}

// Three replies from Permit: an offered id, an id that was not offered, and no answer. The last
// two must end just like a gate with nobody attached.
TEST_F(AcpPermissions, AGateAsksThePeopleAttached) {
  config::Manifest m = Manifest();
  m.Driver.Permissions = "gate";
  Make(m);
  std::string options = Options({{"allow_once", "ao"}, {"reject_once", "ro"}});
  struct Case {
    std::string pick;
    bool answered;
    std::string answer, outcome;
  } cases[] = {
      {"ao", true, "[selected ao]", "selected ao (person)"},
      {"nope", true, "", "selected ro (gate)"},  // not offered: no answer
      {"", false, "", "selected ro (gate)"},
  };
  for (const auto& c : cases) {
    // The script waits for a cancel after asking; in the two held cases the gate sends it.
    Turn t = MakeTurn("th-1", Prompt(Ask(options) + R"(,{"waitCancel":true})"));
    Recorder rec;
    rec.Attach(&t);
    std::vector<Permission> asked;
    std::mutex mu;
    t.Permit = [&](const Context& ctx, const Permission& p) {
      // The context has to be one that can end, so that a wait for people can stop with the turn.
      EXPECT_TRUE(ctx.CanFire());
      // Permit is called from the turn's own closure, not from this test's code, hence the lock.
      std::lock_guard<std::mutex> l(mu);
      asked.push_back(p);
      return std::make_pair(c.pick, c.answered);
    };
    if (c.pick == "ao") {
      // An allowed tool goes on: the prompt must end by itself.
      t.Inbox.Text = Prompt(Ask(options));
    }
    auto got = d_->Turn(Context(), t);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(asked.size(), 1u);
    // The input travels as a string of JSON text, not as an object, so its quotes are escaped.
    EXPECT_EQ(
        DumpCompact(asked[0].ToJson()),
        R"({"tool":"Edit notes.md","tool_kind":"edit","input":"{\"path\":\"notes.md\"}","options":[{"id":"ao","name":"ao","kind":"allow_once"},{"id":"ro","name":"ro","kind":"reject_once"}]})");
    auto p = rec.Of("permission");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].Outcome, c.outcome) << c.pick;
    if (c.pick == "ao") {
      EXPECT_EQ(got->Kind, "done");
      EXPECT_EQ(got->Text, c.answer);
    } else {
      EXPECT_EQ(got->Kind, "blocked") << c.pick;
      EXPECT_EQ(got->Reason, "permission");
    }
  }
}

// The agent asks after its prompt has ended. Even with policy auto and allow_once on offer the
// answer is cancelled, as no turn is there to decide.
TEST_F(AcpPermissions, ARequestBetweenTurnsIsCancelledAtOnce) {
  config::Manifest m = Manifest();
  m.Driver.Permissions = "auto";
  Make(m);
  std::string later =
      R"({"askLater":{"toolCall":{"toolCallId":"c9","title":"late"},"options":)" +
      Options({{"allow_once", "ao"}}) + "}}";
  Recorder rec;
  ASSERT_TRUE(Run("th-1", Prompt(later), "", &rec).has_value());
  // The request comes after the turn has returned, so the answer has to be polled for.
  ASSERT_TRUE(testkit::Eventually([&] {
    for (const auto& r : Received()) {
      if (r.contains("permissionAnswer")) return true;
    }
    return false;
  }));
  for (const auto& r : Received()) {
    if (r.contains("permissionAnswer")) {
      EXPECT_EQ(DumpCompact(r["permissionAnswer"]),
                R"({"outcome":{"outcome":"cancelled"}})");
    }
  }
  // The finished turn's recorder must not get an event for a request that was not its own.
  EXPECT_TRUE(rec.Of("permission").empty());
}

}  // namespace
}  // namespace truvel::drivers
