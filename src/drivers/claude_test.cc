/*
 * Checks how the driver reads the agent's output, builds its arguments and words its failures. The
 * plain tests hand literal input to parseClaude, claudeArgs, claudeExitError and New. The
 * ClaudeTurn tests run the whole driver against fake_claude.sh through the ScriptedAgent fixture,
 * where Play sets what a numbered run prints and how it exits, and logs_ holds what was logged.
 */
#include "drivers/claude.h"

#include <string>
#include <vector>

#include "drivers/exit_error.h"
#include "drivers/scripted_agent_test.h"
#include "drivers/shorten.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace truvel::drivers {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The parser's own words follow this prefix; cases that do not pin them end in "*".
constexpr const char* kNotResult = "claude: output is not its JSON result: ";

TEST(ParseClaude, ResultShapes) {
  const std::string long_text(70000, 'r');
  // An empty `err` means the output must parse to `want`; otherwise `want` is not looked at.
  struct Case {
    std::string out;
    Result want;
    std::string err;  // the error's text, or its start when it ends in "*"
  };
  // Keys match in any letter case ("RESULT" is read), values do not: a type of "Result" is no
  // result. A null or absent string reads as empty, while a number or another wrong type fails the
  // parse. With type and subtype both absent, "claude: %s %s: %s" leaves two spaces, hence
  // "claude:  : untyped". In the array form, elements that are no objects or have a type that is
  // no string are passed over, not reported.
  const Case cases[] = {
      {R"({"type":"result","subtype":"success","is_error":false,"duration_ms":3,)"
       R"("result":"  the answer\n","session_id":"s-1","usage":{"x":[1]}})",
       {.Kind = "done", .Text = "the answer", .ResumeID = "s-1"}},
      {"\n {\"type\":\"result\",\"result\":\"\",\"session_id\":\"s\"} \n",
       {.Kind = "done", .ResumeID = "s"}},
      {R"({"type":"result","result":"no session"})",
       {.Kind = "done", .Text = "no session"}},
      {R"({"Type":"result","RESULT":"folded","Session_ID":"s-2"})",
       {.Kind = "done", .Text = "folded", .ResumeID = "s-2"}},
      {R"({"type":"result","result":null,"session_id":"s"})",
       {.Kind = "done", .ResumeID = "s"}},
      {R"({"type":"result","result":")" + long_text + R"("})",
       {.Kind = "done", .Text = CutWithNote(long_text, kMaxAnswer)}},
      // The array form: every message of the run, the result last.
      {R"([{"type":"system","subtype":"init","session_id":"s-3"},)"
       R"({"type":"assistant","message":{"content":[]}},)"
       R"({"type":"result","subtype":"success","result":"from the array","session_id":"s-3"}])",
       {.Kind = "done", .Text = "from the array", .ResumeID = "s-3"}},
      {R"([{"type":"result","result":"first"},{"type":"result","result":"last"},)"
       R"({"type":"user"},7,{"type":3}])",
       {.Kind = "done", .Text = "last"}},
      {R"([{"type":"result","is_error":true,"subtype":"error_max_turns","result":"too long"}])",
       {},
       "claude: result error_max_turns: too long"},
      // Reports of failure.
      {R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":" boom "})",
       {},
       "claude: result error_during_execution: boom"},
      {R"({"type":"assistant","result":"hi"})", {}, "claude: assistant : hi"},
      {R"({"result":"untyped"})", {}, "claude:  : untyped"},
      {R"({"type":"result","is_error":true,"result":")" + long_text + R"("})",
       {},
       "claude: result : " + CutWithNote(long_text, kMaxAnswer)},
      // Not its result.
      {"", {}, std::string(kNotResult) + "*"},
      {"plain words", {}, std::string(kNotResult) + "json: parse error*"},
      {R"({"type":"result","result":"a"} and more)",
       {},
       std::string(kNotResult) + "*"},
      {R"({"type":"result","result":"cut off)",
       {},
       std::string(kNotResult) + "*"},
      {R"({"type":"result","result":5})",
       {},
       std::string(kNotResult) + R"(field "result": want string, got number)"},
      {R"({"type":"result","is_error":"no"})",
       {},
       std::string(kNotResult) + R"(field "is_error": want bool, got string)"},
      {R"("just text")",
       {},
       std::string(kNotResult) + "want object, got string"},
      {"[]",
       {},
       std::string(kNotResult) + R"(no element of type "result" in the array)"},
      {R"([{"type":"assistant"},{"type":"Result"}])",
       {},
       std::string(kNotResult) + R"(no element of type "result" in the array)"},
  };
  for (const auto& c : cases) {
    auto got = parseClaude(c.out);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.out << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.out;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.out;
    // The star itself is dropped before the comparison, so "abc*" asks for a message that starts
    // with "abc".
    if (c.err.ends_with("*")) {
      EXPECT_THAT(got.error().message(),
                  StartsWith(c.err.substr(0, c.err.size() - 1)))
          << c.out;
    } else {
      EXPECT_EQ(got.error().message(), c.err) << c.out;
    }
  }
}

TEST(ClaudeExitError, KeepsTheExitAndCutsTheText) {
  const std::string long_text(70000, 'r');
  // The exit carries no standard error text here, so the words in the new message can come from
  // the JSON result alone.
  Error exit = Error::Typed(ExitError{1, ""}, "worker exited 1");
  Error got =
      claudeExitError(exit, R"({"type":"result","is_error":true,"result":")" +
                                long_text + R"("})");
  EXPECT_EQ(got.message(),
            "claude: exit status 1: " + CutWithNote(long_text, kMaxAnswer));
  // Wrapping must keep the typed exit reachable, so that callers can still read its code from the
  // new error.
  ASSERT_NE(As<ExitError>(got), nullptr);
  EXPECT_EQ(As<ExitError>(got)->Code, 1);
  // Only an exit is explained: a stop or a failed start keeps its words.
  Error stop = Error::New("worker stopped: turn_timeout passed");
  // The output is a readable result with text, so it is the error's type alone that keeps it from
  // being replaced. SameAs asks for the very same error, not one with equal words.
  EXPECT_TRUE(
      claudeExitError(stop, R"({"type":"result","result":"x"})").SameAs(stop));
}

TEST(ClaudeArgs, Forms) {
  config::Manifest m;
  EXPECT_EQ(claudeArgs(m, ""),
            (std::vector<std::string>{"-p", "--output-format", "json"}));
  m.Driver.Args = {"--model", "x y", "--verbose"};
  // The model field is set to show that it adds nothing to the arguments: a model reaches this
  // agent through driver.args.
  m.Driver.Model = "not-used";
  EXPECT_EQ(claudeArgs(m, ""),
            (std::vector<std::string>{"-p", "--output-format", "json",
                                      "--model", "x y", "--verbose"}));
  // The resume pair stands ahead of the manifest's arguments, and "x y" stays one argument in
  // spite of its space.
  EXPECT_EQ(
      claudeArgs(m, "abc-1"),
      (std::vector<std::string>{"-p", "--output-format", "json", "--resume",
                                "abc-1", "--model", "x y", "--verbose"}));
}

TEST(New, CommandLineAgents) {
  config::Manifest m;
  // Kind() must give back the manifest's word, which shows that New chose the driver that belongs
  // to it.
  for (const char* kind : {"claude", "codex"}) {
    m.Driver.Kind = kind;
    auto d = New(m, nullptr, Logger());
    ASSERT_TRUE(d.has_value()) << kind;
    EXPECT_EQ((*d)->Kind(), kind);
  }
}

using ClaudeTurn = ScriptedAgent;

// Ends right after "resume_id=", so the text fits whichever id was lost.
constexpr const char* kLost =
    "level=WARN msg=\"claude: the thread's session is gone: starting a new "
    "one\" resume_id=";

TEST_F(ClaudeTurn, Runs) {
  const Argv mine = {"--model", "sonnet"};
  // A case gives the resume id, the sessions the fake agent knows, its scripted runs (stdout,
  // stderr, exit code), the wanted Result or error, and the arguments of each run. A lost session
  // shows as two argument lists, the second without "--resume", and as "answer 2" from the second
  // run. On a non-zero exit the result's text wins over standard error: " bad " with "oops" and
  // code 3 gives "claude: exit status 3: bad", but an empty text leaves "worker exited 3: oops".
  const TurnCase cases[] = {
      {"a new conversation",
       "",
       {},
       {},
       {.Kind = "done", .Text = "answer 1", .ResumeID = "session-1"},
       "",
       {mine}},
      {"a resumed one",
       "s-7",
       {"s-7"},
       {},
       {.Kind = "done", .Text = "answer 1", .ResumeID = "s-7"},
       "",
       {{"--resume", "s-7", "--model", "sonnet"}}},
      {"a lost one starts anew",
       "gone",
       {},
       {},
       {.Kind = "done", .Text = "answer 2", .ResumeID = "session-2"},
       "",
       {{"--resume", "gone", "--model", "sonnet"}, mine}},
      {"lost, said on stdout",
       "gone",
       {},
       {{"Error: No conversation found with session ID: gone", "", 1}},
       {.Kind = "done", .Text = "answer 2", .ResumeID = "session-2"},
       "",
       {{"--resume", "gone", "--model", "sonnet"}, mine}},
      {"lost, and the second run fails too",
       "gone",
       {},
       {{"", "No conversation found", 1}, {"", "still broken", 2}},
       {},
       "worker exited 2: still broken",
       {{"--resume", "gone", "--model", "sonnet"}, mine}},
      {"another failure is not retried",
       "s-7",
       {"s-7"},
       {{"", "rate limited", 1}},
       {},
       "worker exited 1: rate limited",
       {{"--resume", "s-7", "--model", "sonnet"}}},
      {"the words in another case are not the agent's",
       "s-7",
       {},
       {{"", "no conversation found", 1}},
       {},
       "worker exited 1: no conversation found",
       {{"--resume", "s-7", "--model", "sonnet"}}},
      {"nothing to retry without a resume id",
       "",
       {},
       {{"", "No conversation found", 1}},
       {},
       "worker exited 1: No conversation found",
       {mine}},
      // A failing agent may explain itself only in its result.
      {"logged out: the reason is in the result",
       "",
       {},
       {{R"({"type":"result","subtype":"success","is_error":true,"duration_ms":0,)"
         R"("result":"Not logged in · Please run /login","session_id":"s"})",
         "", 1}},
       {},
       "claude: exit status 1: Not logged in · Please run /login",
       {mine}},
      {"the array form of a failing run",
       "",
       {},
       {{R"([{"type":"system","subtype":"init"},{"type":"result","is_error":true,"result":" bad "}])",
         "oops", 3}},
       {},
       "claude: exit status 3: bad",
       {mine}},
      {"a failing run whose result has no text",
       "",
       {},
       {{R"({"type":"result","is_error":true,"result":""})", "oops", 3}},
       {},
       "worker exited 3: oops",
       {mine}},
      {"a failing run whose output is no result",
       "",
       {},
       {{R"({"type":"assistant"} trailing)", "", 1}},
       {},
       "worker exited 1",
       {mine}},
      {"an error result",
       "",
       {},
       {{R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"denied","session_id":"s"})"}},
       {},
       "claude: result error_during_execution: denied",
       {mine}},
      {"the array form",
       "",
       {},
       {{R"([{"type":"system","session_id":"s-9"},{"type":"result","result":"arr","session_id":"s-9"}])"}},
       {.Kind = "done", .Text = "arr", .ResumeID = "s-9"},
       "",
       {mine}},
      {"exit 0 without a result",
       "",
       {},
       {{"", "", 0}},
       {},
       "claude: output is not its JSON result: *",
       {mine}},
      {"a malformed result",
       "",
       {},
       {{R"({"type":"result","session_id":["s"]})"}},
       {},
       R"(claude: output is not its JSON result: field "session_id": want string, got array)",
       {mine}},
  };
  // The three fixed arguments are given once here, and the cases list what follows them.
  const CLIAgent claude = {.kind = "claude",
                           .script = "fake_claude.sh",
                           .known = "sessions",
                           .mine = mine,
                           .fixed = {"-p", "--output-format", "json"},
                           .lost = kLost};
  Turn t;
  t.MsgID = "m-1";
  t.Inbox.Text = "earlier turns\n\nhello <there>";
  // Raw and Inbox.Text hold different words, so that a prompt taken from the wrong one can be told
  // apart.
  t.Raw = "never the prompt";
  for (const auto& c : cases) CheckTurn(claude, c, t);
}

TEST_F(ClaudeTurn, StoppedTurnIsNotRetried) {
  // The agent has said it lost the conversation, but the turn's signal
  // fires before it exits: the turn fails with the stop, and no second run
  // starts.
  Play(1, "No conversation found", "", 1, /*hang=*/true);
  auto d = Make("claude", "fake_claude.sh");
  Error cause = Error::New("turn_timeout 1s passed");
  Turn t;
  // The resume id matters: without one a lost conversation is not retried anyway, and the single
  // run below would prove nothing.
  t.ResumeID = "gone";
  auto got = TurnStoppedOnceHung(*d, t, cause);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "worker stopped: turn_timeout 1s passed");
  // The stop's cause must stay in the error's chain, not just in its text, so that a caller can
  // tell which stop it was.
  EXPECT_TRUE(Is(got.error(), cause));
  EXPECT_EQ(Runs(), 1);
  EXPECT_THAT(logs_.str(), ::testing::Not(HasSubstr("session is gone")));
}

// The filler is 5 << 20 = 5242880 bytes against a cap of 4194304, so the cut falls inside it. What
// is left is a whole result object with x's behind it, which is not one JSON value: parseClaude
// does not pick the object out, and the turn fails although the agent had answered.
TEST_F(ClaudeTurn, OutputAfterTheResultIsBoundedByTheCap) {
  // An agent that goes on writing after its result: the output is cut at
  // the cap, the turn ends when the agent does and fails cleanly.
  Play(1, R"({"type":"result","result":"ok"})" + std::string(5 << 20, 'x'));
  auto got =
      Make("claude", "fake_claude.sh")->Turn(Context::Background(), Turn{});
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), StartsWith(kNotResult));
  EXPECT_THAT(logs_.str(),
              HasSubstr("msg=\"worker stdout over the limit: truncated\" "
                        "limit=4194304"));
}

}  // namespace
}  // namespace truvel::drivers
