/*
 * Checks the exec driver against real worker processes, and with it the choice of a driver and the
 * JSON forms of the records. Output parsing is tested on strings alone. The ExecTurn fixture
 * builds its drivers through New with a process launcher, so its tests cover the way from manifest
 * to Result.
 */
#include "drivers/exec.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/writer.h"
#include "drivers/exit_error.h"
#include "drivers/shorten.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/wait.h"
#include "platform/proc_launcher.h"

namespace truvel::drivers {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testkit::Agent;

TEST(ParseExecOutput, StructuredOrPlain) {
  const std::string long_text(70000, 'p');
  struct Case {
    std::string out;
    Result want;
  };
  // Rows without a kind expect an empty Kind, because parseExecOutput leaves the default "done" to
  // Turn.
  const Case cases[] = {
      {"", {}},
      {"  hello\n", {.Text = "hello"}},
      {R"({"kind":"blocked","reason":"needs a human","text":" why "})",
       {.Kind = "blocked", .Text = "why", .Reason = "needs a human"}},
      {R"({"kind":"blocked"})", {.Kind = "blocked"}},
      {"\n {\"Kind\":\"done\",\"TEXT\":\"t\",\"Path\":\"/p\","
       "\"artifacts\":[\"a\",\"b\"]} \n",
       {.Kind = "done", .Text = "t", .Path = "/p", .Artifacts = {"a", "b"}}},
      {R"({"kind":null,"text":"n"})", {.Text = "n"}},
      // Not structured: the whole trimmed output is the text.
      {R"({"kind":"maybe","text":"t"})",
       {.Text = R"({"kind":"maybe","text":"t"})"}},
      {R"({"kind":"done","extra":1})",
       {.Text = R"({"kind":"done","extra":1})"}},
      {R"({"kind":"done"} trailing)", {.Text = R"({"kind":"done"} trailing)"}},
      {R"({"kind":"done"}{})", {.Text = R"({"kind":"done"}{})"}},
      {R"({"kind":7})", {.Text = R"({"kind":7})"}},
      {R"({"artifacts":"a"})", {.Text = R"({"artifacts":"a"})"}},
      {R"({"text":"unterminated)", {.Text = R"({"text":"unterminated)"}},
      {R"(["kind"])", {.Text = R"(["kind"])"}},
      {long_text, {.Text = CutWithNote(long_text, 65536)}},
  };
  for (const auto& c : cases) {
    Result got = parseExecOutput(c.out);
    // The cut keeps a failure of the 70,000-byte row readable.
    EXPECT_EQ(got, c.want) << c.out.substr(0, 80);
  }
  // The note adds 16 bytes: the line feed 1, the ellipsis 3 in UTF-8, the blank 1 and
  // "(truncated)" 11.
  EXPECT_EQ(parseExecOutput(long_text).Text.size(), 65536u + 16u);
}

class ExecTurn : public ::testing::Test {
 protected:
  std::shared_ptr<Driver> Make(const std::string& command,
                               std::vector<std::string> args) {
    config::Manifest m;
    m.Seat = "mail";
    m.Driver.Kind = "exec";
    m.Driver.Command = command;
    m.Driver.Args = std::move(args);
    m.Workspace = "/tmp";
    m.Limits.TurnTimeout = 30min;
    // Launcher and driver both log through the address of logs_, so use the driver only within the
    // test that made it.
    auto l = platform::newProcLauncher(Logger(&logs_, Level::kInfo), {}, "test",
                                       {.grace = 200ms});
    auto d = New(m, l, Logger(&logs_, Level::kInfo));
    // ASSERT_TRUE returns void and so cannot stand in a function with a return value.
    EXPECT_TRUE(d.has_value());
    return d ? *d : nullptr;
  }
  StringWriter logs_;
};

TEST_F(ExecTurn, StatusesAndOutputs) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // exit_with.sh CODE [STDOUT] [STDERR]
    Result want;
    std::string err;  // the error's text when the turn fails
  };
  // At status 75 text and reason are filled in separately. In "75 keeps its reason" the object has
  // no text, so the standard error "ignored" becomes the text, while "quota" stays as the reason.
  const Case cases[] = {
      {"plain answer",
       {"0", "  the answer\n"},
       {.Kind = "done", .Text = "the answer"}},
      {"empty output", {"0"}, {.Kind = "done"}},
      {"blocked object",
       {"0", R"({"kind":"blocked","reason":"policy","text":"no"})"},
       {.Kind = "blocked", .Text = "no", .Reason = "policy"}},
      {"blocked without reason",
       {"0", R"({"kind":"blocked"})"},
       {.Kind = "blocked"}},
      {"75 overrides done",
       {"75", R"({"kind":"done","text":"half way"})"},
       {.Kind = "blocked", .Text = "half way", .Reason = "worker"}},
      {"75 falls back to stderr",
       {"75", "", "  ask a person  "},
       {.Kind = "blocked", .Text = "ask a person", .Reason = "worker"}},
      {"75 keeps its reason",
       {"75", R"({"reason":"quota"})", "ignored"},
       {.Kind = "blocked", .Text = "ignored", .Reason = "quota"}},
      {"exit 1 fails",
       {"1", "partial", "it broke"},
       {},
       "worker exited 1: it broke"},
      {"exit 3 without stderr", {"3"}, {}, "worker exited 3"},
  };
  for (const auto& c : cases) {
    auto d = Make(Agent("exit_with.sh"), c.args);
    auto got = d->Turn(Context::Background(), Turn{});
    // Standard output does not count when the turn fails: "partial" is missing from the expected
    // "worker exited 1: it broke".
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
      EXPECT_NE(As<ExitError>(got.error()), nullptr) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(ExecTurn, KilledWorkerAndStoppedTurn) {
  auto killed =
      Make(Agent("kill_self.sh"), {})->Turn(Context::Background(), Turn{});
  ASSERT_FALSE(killed.has_value());
  ASSERT_NE(As<ExitError>(killed.error()), nullptr);
  // A signal leaves no exit status. The -1 lies outside 0-255, so it cannot be taken for the
  // blocked status 75.
  EXPECT_EQ(As<ExitError>(killed.error())->Code, -1);

  // The launcher's own errors come through unchanged.
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error cause = Error::New("turn_timeout 30m0s passed");
  Turn t;
  // Cancelling from Started makes sure that the process group is already serving the turn when the
  // context fires. Without the cancel the worker would sleep for 600 seconds.
  t.Started = [c = cancel, cause](int, const std::string&) { c(cause); };
  auto stopped = Make("/bin/sleep", {"600"})->Turn(ctx, t);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(),
            "worker stopped: turn_timeout 30m0s passed");
  // The message has gained a prefix, yet the cause must still be found in the error, so that a
  // caller can tell why the turn stopped.
  EXPECT_TRUE(Is(stopped.error(), cause));
  EXPECT_EQ(As<ExitError>(stopped.error()), nullptr);

  auto missing =
      Make("/nonexistent/agent", {})->Turn(Context::Background(), Turn{});
  ASSERT_FALSE(missing.has_value());
  // Only the start is compared, since the system's reason follows it.
  EXPECT_THAT(missing.error().message(),
              HasSubstr("start /nonexistent/agent: "));
}

TEST_F(ExecTurn, StdinIsTheRawPayload) {
  Turn t;
  // The payload holds <, > and &, which the JSON writer would escape, so equality below shows that
  // the bytes arrive as they are and not encoded anew.
  t.Raw = R"({"env":"prod","seat":"mail","text":"hi <there> & you"})";
  t.Inbox.Text = "earlier turns...\n\nhi";  // never reaches an exec worker
  auto got = Make(Agent("echo_stdin.sh"), {})->Turn(Context::Background(), t);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Kind, "done");
  // The echoed payload is itself a JSON object, but env and seat are not among the worker's keys,
  // so it falls back to plain text and comes back whole.
  EXPECT_EQ(got->Text, t.Raw);
}

TEST_F(ExecTurn, LongPlainAnswerIsCut) {
  auto got =
      Make(Agent("flood.sh"), {"70000"})->Turn(Context::Background(), Turn{});
  ASSERT_TRUE(got.has_value());
  // The note is spelled out here, so a change to kTruncationNote makes this test fail.
  EXPECT_EQ(got->Text, std::string(65536, 'x') + "\n\u2026 (truncated)");
}

TEST(New, Kinds) {
  config::Manifest m;
  m.Driver.Kind = "exec";
  // A null launcher will do, because the driver is only built and asked its kind; no turn is run.
  auto d = New(m, nullptr, Logger());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->Kind(), "exec");
  m.Driver.Kind = "Exec";
  EXPECT_EQ(New(m, nullptr, Logger()).error().message(),
            "driver \"Exec\": unknown");
  // A quote inside the kind must come out escaped in the message.
  m.Driver.Kind = "a\"b";
  EXPECT_EQ(New(m, nullptr, Logger()).error().message(),
            "driver \"a\\\"b\": unknown");
}

TEST(Records, JsonForms) {
  // The four fields left unset here must leave no key behind; the second form below sets them.
  Inbox in{.Tenant = "t", .Env = "prod", .Seat = "mail", .Text = "<hi> & bye"};
  EXPECT_EQ(
      DumpCompact(in.ToJson()),
      R"({"tenant":"t","env":"prod","seat":"mail","text":"\u003chi\u003e \u0026 bye"})");
  in.EnvID = "e";
  in.ThreadID = "th";
  in.URL = "u";
  in.ResumeID = "r";
  std::string full = DumpCompact(in.ToJson());
  // Compared as text, so the order of the keys counts too: url comes before text and resumeId
  // last.
  EXPECT_EQ(
      full,
      R"({"tenant":"t","env":"prod","seat":"mail","envId":"e","threadId":"th","url":"u","text":"\u003chi\u003e \u0026 bye","resumeId":"r"})");
  auto back = Inbox::FromJson(full);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, in);

  // Reading is looser than for a worker's output: an unknown key is ignored rather than refused.
  // Letter case does not matter, and null leaves the field empty.
  auto loose =
      Inbox::FromJson(R"({"SEAT":"s","ThreadId":"x","other":[1],"url":null})");
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(loose->Seat, "s");
  EXPECT_EQ(loose->ThreadID, "x");
  EXPECT_EQ(loose->URL, "");
  for (const char* bad :
       {"[]", "not json", R"({"text":1})", R"({"seat":"a"} x)", ""}) {
    EXPECT_FALSE(Inbox::FromJson(bad).has_value()) << bad;
  }
  // An ignored key may nest deeply; past the decoder's bound it fails.
  auto nested = [](int depth) {
    return R"({"seat":"s","extra":)" + std::string(size_t(depth), '[') +
           std::string(size_t(depth), ']') + "}";
  };
  auto deep = Inbox::FromJson(nested(5000));
  ASSERT_TRUE(deep.has_value()) << deep.error().message();
  EXPECT_EQ(deep->Seat, "s");
  // The arrays sit inside the outer object, so this input is 10,001 levels deep, while the 5,001
  // levels above still pass.
  EXPECT_FALSE(Inbox::FromJson(nested(10000)).has_value());

  EXPECT_EQ(DumpCompact(Event{.Type = "chunk", .Text = "a"}.ToJson()),
            R"({"type":"chunk","text":"a"})");
  EXPECT_EQ(
      DumpCompact(Event{.Type = "tool",
                        .Tool = "t",
                        .ToolKind = "edit",
                        .Status = "done",
                        .Input = "i",
                        .Outcome = "o"}
                      .ToJson()),
      R"({"type":"tool","tool":"t","tool_kind":"edit","status":"done","input":"i","outcome":"o"})");
  // Option "a" has neither name nor kind and must shrink to its id alone.
  Permission p{.Tool = "write",
               .Options = {{.ID = "a"}, {"b", "Allow", "allow_once"}}};
  EXPECT_EQ(
      DumpCompact(p.ToJson()),
      R"({"tool":"write","options":[{"id":"a"},{"id":"b","name":"Allow","kind":"allow_once"}]})");
}

}  // namespace
}  // namespace truvel::drivers
