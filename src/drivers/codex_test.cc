/*
 * Checks how the event stream becomes an answer, a conversation id or a failure, and how whole
 * turns behave. The ParseCodex and CodexArgs tests call the functions directly on streams built
 * with lines() and said(). The CodexTurn tests run the driver against fake_codex.sh through the
 * ScriptedAgent fixture, where Play scripts a numbered run, Runs counts the runs and logs_ holds
 * the log.
 */
#include "drivers/codex.h"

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
using ::testing::Not;

// The last line gets its newline too, so streams can be joined without running two events
// together.
std::string lines(std::initializer_list<std::string> ls) {
  std::string s;
  for (const auto& l : ls) s += l + "\n";
  return s;
}

const std::string kStarted = R"({"type":"thread.started","thread_id":"t-new"})";
const std::string kDone =
    R"({"type":"turn.completed","usage":{"output_tokens":5}})";
// The text goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
std::string said(const std::string& text) {
  return R"({"type":"item.completed","item":{"id":"i","type":"agent_message","text":")" +
         text + R"("}})";
}

TEST(ParseCodex, Streams) {
  const std::string long_text(70000, 'c');
  // A case with an empty `err` must parse to `want`; one with an `err` must fail with exactly that
  // text.
  struct Case {
    const char* name;
    std::string out;
    Result want;      // with ResumeID "r-0" given unless the stream says
    std::string err;  // the turn's error text
  };
  // Later events replace earlier ones, even with nothing: an agent message without text empties
  // the answer, and an error without a message clears the one before it. An empty thread id is the
  // exception and leaves the id alone. Keys of the wrong shape cost an event just when its type
  // reads them: thread.started survives an odd "message" but not a numeric "thread_id". "42" and
  // "[1,2]" are valid JSON yet no events, so they are skipped like plain words.
  const Case cases[] = {
      {"a whole turn",
       lines(
           {kStarted, R"({"type":"turn.started"})",
            R"({"type":"item.completed","item":{"type":"reasoning","text":"hmm"}})",
            said("  the answer  "), kDone}),
       {.Kind = "done", .Text = "the answer", .ResumeID = "t-new"}},
      {"the last agent message wins",
       lines({said("first"), said("second"), kDone}),
       {.Kind = "done", .Text = "second", .ResumeID = "r-0"}},
      {"other items leave the answer",
       lines(
           {said("kept"),
            R"({"type":"item.completed","item":{"type":"command_execution","text":"ls"}})",
            R"({"type":"item.completed"})",
            R"({"type":"item.completed","item":null})"}),
       {.Kind = "done", .Text = "kept", .ResumeID = "r-0"}},
      {"an agent message without text empties the answer",
       lines({said("gone"),
              R"({"type":"item.completed","item":{"type":"agent_message"}})"}),
       {.Kind = "done", .ResumeID = "r-0"}},
      {"an empty thread id keeps the turn's",
       lines({R"({"type":"thread.started","thread_id":""})", said("a")}),
       {.Kind = "done", .Text = "a", .ResumeID = "r-0"}},
      {"nothing at all", "", {.Kind = "done", .ResumeID = "r-0"}},
      {"unknown events and keys, whatever their shape",
       lines(
           {R"({"type":"thread.started","thread_id":"t-1","message":{"x":1},"item":"s"})",
            R"({"type":"item.updated","item":"not an object","error":7})",
            R"({"type":"todo_list.updated","items":[{"text":"a","completed":false}]})",
            R"({"type":"turn.started","error":[]})", R"({"kind":"no type"})",
            said("fine"), kDone}),
       {.Kind = "done", .Text = "fine", .ResumeID = "t-1"}},
      {"lines that are not events are skipped",
       "Reading prompt from stdin...\n\n  \n" + kStarted + "\r\n42\n[1,2]\n" +
           R"({"type":5})"
           "\n"
           R"({"type":"thread.started","thread_id":9})"
           "\n" +
           said("x") + "\n" +
           R"({"type":"item.completed","item":{"type":"agent_message","text":"cut o)",
       {.Kind = "done", .Text = "x", .ResumeID = "t-new"}},
      {"a letter case that is not the type's",
       lines({R"({"TYPE":"thread.started","Thread_ID":"t-2"})",
              R"({"type":"Turn.Failed"})", said("y")}),
       {.Kind = "done", .Text = "y", .ResumeID = "t-2"}},
      {"a long answer is cut",
       lines({said(long_text)}),
       {.Kind = "done",
        .Text = CutWithNote(long_text, kMaxAnswer),
        .ResumeID = "r-0"}},
      // Failures.
      {"a failed turn",
       lines({kStarted,
              R"({"type":"turn.failed","error":{"message":" quota "}})"}),
       {},
       "codex: quota"},
      {"a failed turn without an error object",
       lines({said("a"), R"({"type":"turn.failed"})"}),
       {},
       "codex: turn failed"},
      {"a failure wins over completion",
       lines({said("a"), kDone,
              R"({"type":"turn.failed","error":{"message":"late"}})"}),
       {},
       "codex: late"},
      {"the last failure counts",
       lines({R"({"type":"turn.failed","error":{"message":"one"}})",
              R"({"type":"turn.failed","error":{"message":"two"}})"}),
       {},
       "codex: two"},
      {"an empty failure message is no failure",
       lines({said("a"), R"({"type":"turn.failed","error":{"message":""}})",
              kDone}),
       {.Kind = "done", .Text = "a", .ResumeID = "r-0"}},
      {"an empty failure message falls back on the last error",
       lines({R"({"type":"error","message":"stream lost"})",
              R"({"type":"turn.failed","error":{}})"}),
       {},
       "codex: stream lost"},
      {"errors without completion",
       lines({R"({"type":"error","message":"first"})", said("a"),
              R"({"type":"error","message":"reconnecting failed"})"}),
       {},
       "codex: reconnecting failed"},
      {"errors before completion are ignored",
       lines({R"({"type":"error","message":"retrying"})", said("a"), kDone}),
       {.Kind = "done", .Text = "a", .ResumeID = "r-0"}},
      {"a later empty error replaces an earlier one",
       lines({R"({"type":"error","message":"first"})", R"({"type":"error"})",
              said("a")}),
       {.Kind = "done", .Text = "a", .ResumeID = "r-0"}},
      {"a long failure is cut",
       lines({R"({"type":"turn.failed","error":{"message":")" + long_text +
              R"("}})"}),
       {},
       "codex: " + CutWithNote(long_text, kMaxAnswer)},
  };
  for (const auto& c : cases) {
    // The id "r-0" is passed in throughout, so finding it in a Result means that the stream named
    // no usable thread.
    auto got = parseCodex(c.out, "r-0");
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
}

TEST(ParseCodex, SkippedLinesAreLoggedOnceAtDebug) {
  StringWriter w;
  // Three of the five lines are skipped: "noise", "more noise" and the unfinished object. The two
  // events between and after them still count.
  std::string out =
      "noise\n" + kStarted + "\nmore noise\n{\"type\":\n" + said("a") + "\n";
  ASSERT_TRUE(parseCodex(out, "", Logger(&w, Level::kDebug)).has_value());
  std::string log = w.str();
  EXPECT_THAT(log, HasSubstr("level=DEBUG msg=\"codex: lines that are not "
                             "events skipped\" lines=3\n"));
  // The first and the last "level=" are the same one, so there is a single log line for all three
  // skipped lines.
  EXPECT_EQ(log.find("level="), log.rfind("level=")) << log;

  w.clear();
  // Two runs must leave the log empty: this one because its logger starts at info level, the next
  // because a blank line is passed over without being counted as skipped.
  ASSERT_TRUE(parseCodex(out, "", Logger(&w, Level::kInfo)).has_value());
  ASSERT_TRUE(parseCodex(lines({kStarted, "", said("a")}), "",
                         Logger(&w, Level::kDebug))
                  .has_value());
  EXPECT_EQ(w.str(), "");
}

TEST(ParseCodex, AnOverlongLineEndsTheReading) {
  // The long line is one byte over the limit, the shortest that stops the reading. The message
  // behind it is well formed, so it would be the answer if reading went on.
  std::string out = lines({said("before")}) + std::string(kMaxStdout + 1, 'x') +
                    "\n" + lines({said("after")});
  auto got = parseCodex(out, "");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Text, "before");
}

TEST(CodexArgs, Forms) {
  config::Manifest m;
  EXPECT_EQ(codexArgs(m, ""),
            (std::vector<std::string>{"exec", "--json", "-"}));
  m.Driver.Args = {"--model", "o3", "--full-auto"};
  // The model field must add nothing: "o3" comes from driver.args.
  m.Driver.Model = "not-used";
  EXPECT_EQ(codexArgs(m, ""),
            (std::vector<std::string>{"exec", "--model", "o3", "--full-auto",
                                      "--json", "-"}));
  // The manifest's arguments stay between "exec" and "resume"; the id comes after "--json" and
  // before the final "-".
  EXPECT_EQ(codexArgs(m, "t-1"),
            (std::vector<std::string>{"exec", "--model", "o3", "--full-auto",
                                      "resume", "--json", "t-1", "-"}));
}

using CodexTurn = ScriptedAgent;

constexpr const char* kLost =
    "level=WARN msg=\"codex: the thread's session is gone: starting a new "
    "one\" resume_id=";

TEST_F(CodexTurn, Runs) {
  // The arguments of a run that resumes nothing, which is also how the second run of a lost
  // conversation must look.
  const Argv fresh = {"--json", "-"};
  // A retry needs a resume id and the agent's exact words, on either output: "No rollout found"
  // with a capital is an ordinary failure. If the second run names no thread, the Result keeps
  // "gone", the id the turn came with. On a non-zero exit the events explain the error when
  // standard error is empty, so "limit" style failures read "codex: exit status 1: ..." there and
  // plain "codex: ..." after exit 0. A completed stream does not rescue a non-zero exit: it stays
  // "worker exited 1".
  const TurnCase cases[] = {
      {"a new conversation",
       "",
       {},
       {},
       {.Kind = "done", .Text = "answer 1", .ResumeID = "thread-1"},
       "",
       {fresh}},
      {"a resumed one",
       "t-7",
       {"t-7"},
       {},
       {.Kind = "done", .Text = "answer 1", .ResumeID = "t-7"},
       "",
       {{"resume", "--json", "t-7", "-"}}},
      {"a lost one starts anew",
       "gone",
       {},
       {},
       {.Kind = "done", .Text = "answer 2", .ResumeID = "thread-2"},
       "",
       {{"resume", "--json", "gone", "-"}, fresh}},
      {"lost, said on stdout",
       "gone",
       {},
       {{R"({"type":"error","message":"no rollout found for thread id gone"})",
         "", 1}},
       {.Kind = "done", .Text = "answer 2", .ResumeID = "thread-2"},
       "",
       {{"resume", "--json", "gone", "-"}, fresh}},
      {"a second stream without a thread id keeps the turn's",
       "gone",
       {},
       {{"", "no rollout found", 1}, {lines({said("hi")})}},
       {.Kind = "done", .Text = "hi", .ResumeID = "gone"},
       "",
       {{"resume", "--json", "gone", "-"}, fresh}},
      {"lost, and the second run fails too",
       "gone",
       {},
       {{"", "no rollout found", 1}, {"", "still broken", 2}},
       {},
       "worker exited 2: still broken",
       {{"resume", "--json", "gone", "-"}, fresh}},
      {"another failure is not retried",
       "t-7",
       {"t-7"},
       {{"", "unauthorized", 1}},
       {},
       "worker exited 1: unauthorized",
       {{"resume", "--json", "t-7", "-"}}},
      {"the words in another case are not the agent's",
       "t-7",
       {},
       {{"", "No rollout found", 1}},
       {},
       "worker exited 1: No rollout found",
       {{"resume", "--json", "t-7", "-"}}},
      {"nothing to retry without a resume id",
       "",
       {},
       {{"", "no rollout found", 1}},
       {},
       "worker exited 1: no rollout found",
       {fresh}},
      {"a stream that exited non-zero",
       "",
       {},
       {{lines({kStarted, said("a"), kDone}), "", 1}},
       {},
       "worker exited 1",
       {fresh}},
      // A failing agent may explain itself only in its events.
      {"a failure in the events, nothing on stderr",
       "",
       {},
       {{lines(
             {kStarted, R"({"type":"error","message":"401 Unauthorized"})",
              R"({"type":"turn.failed","error":{"message":"stream error: 401"}})"}),
         "", 1}},
       {},
       "codex: exit status 1: stream error: 401",
       {fresh}},
      {"an error event alone, nothing on stderr",
       "",
       {},
       {{lines({R"({"type":"error","message":"  not logged in  "})"}), "", 2}},
       {},
       "codex: exit status 2: not logged in",
       {fresh}},
      {"stderr says why: it wins over the events",
       "",
       {},
       {{lines({R"({"type":"error","message":"hidden"})"}), "quota", 1}},
       {},
       "worker exited 1: quota",
       {fresh}},
      {"a failed turn that exited 0",
       "",
       {},
       {{lines({kStarted,
                R"({"type":"turn.failed","error":{"message":"limit"}})"})}},
       {},
       "codex: limit",
       {fresh}},
      {"exit 0 with nothing printed",
       "",
       {},
       {{"", "", 0}},
       {.Kind = "done"},
       "",
       {fresh}},
  };
  const Argv mine = {"-c", "model_reasoning_effort=low"};
  CLIAgent codex = {.kind = "codex",
                    .script = "fake_codex.sh",
                    .known = "threads",
                    .mine = mine,
                    .fixed = {"exec"},
                    .lost = kLost};
  // The manifest's arguments directly follow "exec" in both forms, so they belong to the fixed
  // start, and the cases list what comes after: "resume", "--json", the id and "-", or just
  // "--json" and "-".
  codex.fixed.insert(codex.fixed.end(), mine.begin(), mine.end());
  Turn t;
  t.MsgID = "m-2";
  t.Inbox.Text = "earlier turns\n\nhello & bye";
  for (const auto& c : cases) CheckTurn(codex, c, t);
}

TEST_F(CodexTurn, AnAgentThatNeverExitsIsStopped) {
  // The stream is complete, but the agent keeps its output open: the
  // turn's signal ends it, with the stop as the error and no second run
  // although the agent also said it lost the conversation.
  Play(1, lines({kStarted, said("a"), kDone}), "no rollout found", 0,
       /*hang=*/true);
  auto d = Make("codex", "fake_codex.sh");
  Turn t;
  // With a resume id and the lost-session words on standard error a retry would be due, so the
  // single run below is owed to the stop.
  t.ResumeID = "gone";
  auto got = TurnStoppedOnceHung(*d, t, Error::New("turn_timeout 1s passed"));
  ASSERT_FALSE(got.has_value());
  // The stop is reported although a complete answer was already printed: the run's error is looked
  // at before the stream.
  EXPECT_EQ(got.error().message(), "worker stopped: turn_timeout 1s passed");
  EXPECT_EQ(Runs(), 1);
  EXPECT_THAT(logs_.str(), Not(HasSubstr("session is gone")));
}

TEST_F(CodexTurn, HugeOutputIsCutAtTheCap) {
  // Events up to the cap count; the line the cap cut through is skipped.
  std::string out = lines({kStarted, said("early")});
  // Grows the stream to at least 1 MiB past the cap, in lines of a little over 1000 bytes, so the
  // cut falls among the z messages, far behind the first events.
  while (out.size() < kMaxStdout + (1 << 20))
    out += said(std::string(1000, 'z')) + "\n";
  Play(1, lines({kStarted, said("early")}) + out);
  auto got =
      Make("codex", "fake_codex.sh")->Turn(Context::Background(), Turn{});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The answer is the last message that came through whole, not "early". The thread id from the
  // first line is kept, however much follows it.
  EXPECT_EQ(got->Text, std::string(1000, 'z'));
  EXPECT_EQ(got->ResumeID, "t-new");
  EXPECT_THAT(logs_.str(),
              HasSubstr("msg=\"worker stdout over the limit: truncated\""));
  // The one skipped line is the message that the cut left as unfinished JSON.
  EXPECT_THAT(logs_.str(), HasSubstr("lines=1"));
}

}  // namespace
}  // namespace truvel::drivers
