/*
 * Runs whole turns of the acp driver against a scripted agent process and checks the result, the
 * events, the logs and what the agent received. Make builds the driver, with flags that shape the
 * agent; Run or Turn then sends a prompt, which is either a JSON script of steps or plain text
 * that comes back as "echo: ...". The driver keeps an agent for a thread between turns, so the
 * order of turns within a test matters, and pgids and spawns() tell a warm agent from a new one.
 * The last two tests need no agent: they check pure conversions.
 */
#include "drivers/acp.h"

#include <fstream>
#include <thread>

#include "base/format.h"
#include "drivers/acp_testutil.h"
#include "drivers/acp_turn.h"
#include "drivers/exit_error.h"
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
using ::testing::Not;
using ::testing::StartsWith;
using testkit::Eventually;

class AcpTurns : public AcpFixture {};

// Follows one agent from its start through a warm second turn to Close, with a second thread
// beside it. Later steps lean on earlier ones: the first turn's pgid, marker and session id are
// what the second turn must show again and the other thread must not share.
TEST_F(AcpTurns, AWarmAgentServesItsThreadAndANewOneStartsForAnother) {
  config::Manifest m = Manifest({"--banner"});
  m.Driver.Model = "model-7";
  config::MCPServer stdio;
  stdio.Name = "files";
  stdio.Command = "/usr/bin/files-mcp";
  config::MCPServer http;
  http.Name = "docs";
  http.Type = "http";
  http.URL = "https://docs.example/mcp";
  http.Headers = {{"X-B", "2"}, {"Authorization", "Bearer t"}};
  m.Driver.MCPServers = {stdio, http};
  ACP& d = Make(m);

  Recorder r1;
  auto first = Run("th-1",
                   R"({"steps":[{"chunk":"Hel"},{"chunk":"lo "},
                      {"tool":{"toolCallId":"c1","title":"Read notes","kind":"read","status":"pending"}},
                      {"toolUpdate":{"toolCallId":"c1","status":"in_progress"}},
                      {"toolUpdate":{"toolCallId":"c1","status":"completed"}},
                      {"chunk":"world\n"}]})",
                   "", &r1);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->Kind, "done");
  // The chunks "Hel", "lo " and "world\n" are joined and the ends trimmed, so the final newline is
  // gone here, while the chunk events checked below keep it.
  EXPECT_EQ(first->Text, "Hello world");
  ASSERT_THAT(first->ResumeID, StartsWith("sess-"));
  int pgid = r1.LastPgid();
  // Stops the test early, since the /proc path and the group checks below are built on this
  // number, and process 1 is the system's init.
  ASSERT_GT(pgid, 1);
  // The agent's group carries its marker, by which a later run of the
  // runtime would know it.
  std::string marker = Sprintf("mail/acp-%d-1", int64_t(::getpid()));
  EXPECT_THAT(r1.markers, ElementsAre(marker));
  {
    // The group's id is also the pid of its leader, so this reads the agent's own environment.
    // Entries in environ are separated by NUL bytes, which std::string holds without trouble, so a
    // plain substring search works.
    std::ifstream env(Sprintf("/proc/%d/environ", pgid));
    std::string all((std::istreambuf_iterator<char>(env)), {});
    EXPECT_THAT(all, HasSubstr(std::string("TRUVEL_RUNTIME_TURN=") + marker));
    EXPECT_THAT(all, HasSubstr("TRUVEL_THREAD_ID=th-1"));
  }
  EXPECT_THAT(r1.Texts("notice"),
              ElementsAre(Sprintf("agent started (pgid %d)", pgid),
                          "session " + first->ResumeID + " started"));
  EXPECT_THAT(r1.Texts("chunk"), ElementsAre("Hel", "lo ", "world\n"));
  auto tools = r1.Of("tool");
  // Three tool steps give two events: the update to in_progress is not passed on.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0], (Event{.Type = "tool",
                             .Tool = "Read notes",
                             .ToolKind = "read",
                             .Status = "pending"}));
  // The completed update has no title: its tool call's is used.
  EXPECT_EQ(
      tools[1],
      (Event{.Type = "tool", .Tool = "Read notes", .Status = "completed"}));

  // The next turn of the thread: the same process, its session as it is.
  Recorder r2;
  auto second = Run("th-1", "again", first->ResumeID, &r2);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->Text, "echo: again");
  EXPECT_EQ(second->ResumeID, first->ResumeID);
  // The recorder is told the group and marker on a warm turn too, not only when the agent starts.
  // The absence of notices then shows that nothing was started or loaded.
  EXPECT_THAT(r2.pgids, ElementsAre(pgid));
  EXPECT_THAT(r2.markers, ElementsAre(marker));
  EXPECT_TRUE(r2.Texts("notice").empty());
  EXPECT_EQ(d.spawns(), 1);
  EXPECT_THAT(Methods(),
              ElementsAre("initialize", "session/new", "session/set_model",
                          "session/prompt", "session/prompt"));
  Json init = Params("initialize").at(0);
  EXPECT_EQ(init["protocolVersion"], 1);
  Json model = Params("session/set_model").at(0);
  EXPECT_EQ(model["sessionId"], first->ResumeID);
  EXPECT_EQ(model["modelId"], "model-7");

  // The MCP servers reached the agent in its shape (the SDK checks it).
  Json created = Params("session/new").at(0);
  EXPECT_EQ(created["cwd"], dir_);
  ASSERT_EQ(created["mcpServers"].size(), 2u);
  Json s0 = created["mcpServers"][0];
  EXPECT_EQ(s0["name"], "files");
  EXPECT_EQ(s0["command"], "/usr/bin/files-mcp");
  // Empty lists are written out as [] instead of being left out.
  EXPECT_EQ(DumpCompact(s0["args"]), "[]");
  EXPECT_EQ(DumpCompact(s0["env"]), "[]");
  Json s1 = created["mcpServers"][1];
  EXPECT_EQ(s1["type"], "http");
  EXPECT_EQ(s1["url"], "https://docs.example/mcp");
  // The headers were given with X-B first and arrive ordered by name, as a list of name and value
  // pairs in place of a map.
  EXPECT_EQ(
      DumpCompact(s1["headers"]),
      R"([{"name":"Authorization","value":"Bearer t"},{"name":"X-B","value":"2"}])");

  // Another thread gets an agent of its own.
  Recorder r3;
  auto other = Run("th-2", "hi", "", &r3);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(other->Text, "echo: hi");
  EXPECT_NE(r3.LastPgid(), pgid);
  EXPECT_NE(other->ResumeID, first->ResumeID);
  EXPECT_EQ(d.spawns(), 2);
  // The banner lines were logged and skipped.
  EXPECT_THAT(logs_.str(), HasSubstr("line=\"starting up, please wait\""));

  // The groups are checked right after Close, without Eventually, so Close must not return before
  // both agents are gone.
  d.Close();
  EXPECT_TRUE(GroupGone(pgid));
  EXPECT_TRUE(GroupGone(r3.LastPgid()));
  EXPECT_THAT(logs_.str(),
              HasSubstr("msg=\"acp: warm agents closed\" agents=2"));
  // A closed driver refuses the turn; it does not start a fresh agent.
  auto closed = Run("th-1", "x");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "acp: the driver is closed");
}

// The agent replays "old history" while it loads the session. Those updates belong to earlier
// turns, so they must reach neither the answer nor the chunk events: the only chunk is this turn's
// own.
TEST_F(AcpTurns, ANewAgentLoadsTheThreadsSessionWithoutItsHistory) {
  Make({"--replay", "old history"});
  Recorder rec;
  auto got = Run("th-1", "next", "prev-1", &rec);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Text, "echo: next");
  EXPECT_EQ(got->ResumeID, "prev-1");
  EXPECT_THAT(rec.Texts("chunk"), ElementsAre("echo: next"));
  EXPECT_THAT(rec.Texts("notice").back(), "session prev-1 loaded");
  EXPECT_THAT(Methods(),
              ElementsAre("initialize", "session/load", "session/prompt"));
  Json load = Params("session/load").at(0);
  EXPECT_EQ(load["sessionId"], "prev-1");
  EXPECT_EQ(DumpCompact(load["mcpServers"]), "[]");
}

// Failing to load costs the thread its history but not its turn. The method list holds a single
// initialize, so the new session is opened on the same agent, and the result carries the new
// session's id for the caller to resume next time.
TEST_F(AcpTurns, ASessionThatDoesNotLoadGivesWayToANewOne) {
  Make({"--load-fails"});
  Recorder rec;
  auto got = Run("th-1", "next", "prev-1", &rec);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(got->ResumeID, StartsWith("sess-"));
  auto notices = rec.Texts("notice");
  ASSERT_EQ(notices.size(), 3u);
  // The text in parentheses is the data member of the agent's JSON-RPC error, added after its
  // message.
  EXPECT_EQ(notices[1],
            "session prev-1 did not load (acp session/load: JSON-RPC error "
            "-32002: no such session ({\"sessionId\":\"prev-1\"}))");
  EXPECT_EQ(notices[2], "session " + got->ResumeID + " started");
  EXPECT_THAT(logs_.str(),
              HasSubstr("msg=\"acp: the thread's session did not load: "
                        "starting a new one\" resume_id=prev-1"));
  EXPECT_THAT(Methods(), ElementsAre("initialize", "session/load",
                                     "session/new", "session/prompt"));
}

TEST_F(AcpTurns, StopReasonsContentListsAndStrayMessages) {
  Make();
  // A stop reason of max_tokens or refusal gives a blocked result with that reason, while an empty
  // one counts as done. The agent's own text wins when there is some: " some " is trimmed to
  // "some". Without any, as for max_tokens here, a sentence naming the stop reason takes its
  // place.
  struct Case {
    std::string prompt;
    drivers::Result want;  // ResumeID not compared
  } cases[] = {
      {R"({"stop":"max_tokens"})",
       {.Kind = "blocked",
        .Text = "the agent stopped the turn: max_tokens",
        .Reason = "max_tokens"}},
      {R"({"stop":"refusal","steps":[{"chunk":" some "}]})",
       {.Kind = "blocked", .Text = "some", .Reason = "refusal"}},
      {R"({"stop":""})", {.Kind = "done"}},
      // A list of blocks gives its text blocks in order; updates of another
      // session, of other kinds, lines that are not JSON-RPC and replies
      // to ids never used change nothing.
      {R"({"steps":[
          {"raw":"{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":[{\"type\":\"text\",\"text\":\"A\"},{\"type\":\"image\",\"data\":\"aGk=\",\"mimeType\":\"image/png\"},{\"type\":\"text\",\"text\":\"B\"}]}}}"},
          {"raw":"{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":\"other\",\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"X\"}}}}"},
          {"raw":"{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"update\":{\"sessionUpdate\":\"agent_thought_chunk\",\"content\":{\"type\":\"text\",\"text\":\"T\"}}}}"},
          {"raw":"{\"jsonrpc\":\"2.0\",\"id\":4242,\"result\":{}}"},
          {"raw":"not json-rpc"},
          {"chunk":"C"}]})",
       {.Kind = "done", .Text = "ABC"}},
  };
  for (const auto& c : cases) {
    auto got = Run("th-1", c.prompt);
    ASSERT_TRUE(got.has_value()) << c.prompt << ": " << got.error().message();
    // The session id is made up by the agent at run time, so it is emptied before the whole result
    // is compared.
    got->ResumeID.clear();
    EXPECT_EQ(*got, c.want) << c.prompt;
  }
  // All cases shared one warm agent, so neither a blocked turn nor a stray line made the driver
  // replace it.
  EXPECT_EQ(d_->spawns(), 1);
}

// The agent calls a method of the client in the middle of its prompt. It must get an error reply
// at once, or it would wait for an answer; the chunk "ok" after the call shows that the turn goes
// on.
TEST_F(AcpTurns, RequestsTheRuntimeDoesNotServeAreRefused) {
  Make();
  auto got =
      Run("th-1",
          R"({"steps":[{"callClient":"fs/read_text_file"},{"chunk":"ok"}]})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Text, "ok");
  // Looks through what the agent recorded for the error it got back. It stays empty if no reply
  // arrived, and the comparison then fails.
  std::string said;
  for (const auto& r : Received()) {
    if (r.contains("clientError")) said = DumpCompact(r["clientError"]);
  }
  EXPECT_EQ(
      said,
      R"({"code":-32601,"message":"method not found: fs/read_text_file"})");
}

TEST_F(AcpTurns, AnAnswerOverTheLimitIsCut) {
  Make();
  std::string big(70000, 'a');
  auto got = Run("th-1", R"({"steps":[{"chunk":")" + big + R"("}]})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Of 70000 bytes the first 65536 are kept and 4464 dropped. The note comes on top of the limit,
  // so the text is a little longer than 65536 bytes in the end.
  EXPECT_EQ(got->Text, std::string(65536, 'a') + "\n\u2026 (truncated)");
  EXPECT_THAT(logs_.str(),
              HasSubstr("msg=\"acp: the agent's answer is over the limit: "
                        "truncated\" limit=65536"));
}

TEST_F(AcpTurns, APromptLineOverSixtyFourKiBIsWarnedOfOncePerAgent) {
  Make();
  // Just under the line limit (the line adds its JSON-RPC frame), then
  // twice over it: one warning, with the second line's length.
  ASSERT_TRUE(Run("th-1", std::string(65000, 'a')).has_value());
  EXPECT_THAT(logs_.str(), Not(HasSubstr("a prompt line over 64 KiB")));
  // Two long prompts go to the same warm agent, so a warning for each prompt would show up as two
  // log lines.
  for (int i = 0; i < 2; i++) {
    auto got = Run("th-1", std::string(70000, 'b'));
    ASSERT_TRUE(got.has_value()) << got.error().message();
  }
  std::string logs = logs_.str();
  size_t at = logs.find(
      "msg=\"acp: a prompt line over 64 KiB: agents whose SDK "
      "reads lines of at most 64 KiB fail on it\" bytes=");
  ASSERT_NE(at, std::string::npos) << logs;
  // The phrase starts 10 characters into the match, after msg="acp: and its space. If the last hit
  // in the log is at that place too, it is the only one.
  EXPECT_EQ(logs.rfind("a prompt line over 64 KiB"), at + 10);
  EXPECT_THAT(logs, HasSubstr("limit=65536"));
}

// The agent had just been started for this turn and had already sent a chunk, so the turn fails
// instead of being run again. The error joins three things: the call that was waiting, the exit
// status and what the agent wrote to stderr.
TEST_F(AcpTurns, AnAgentThatDiesMidTurnFailsItAndIsReplacedNextTime) {
  ACP& d = Make();
  Recorder rec;
  auto got = Run(
      "th-1",
      R"({"steps":[{"chunk":"partial"},{"stderr":"boom on stderr\n"},{"exit":3}]})",
      "", &rec);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "acp session/prompt: the agent closed its stdout: worker exited 3: "
            "boom on stderr");
  // The exit error can still be found by type inside the longer message, so callers need not parse
  // the text.
  EXPECT_NE(As<ExitError>(got.error()), nullptr);
  EXPECT_TRUE(GroupGone(rec.LastPgid()));
  // A fresh agent is not tried twice; the next turn starts another.
  EXPECT_EQ(d.spawns(), 1);
  // The dead agent must not be left in place for the thread, or this turn would be handed to it.
  auto next = Run("th-1", "hi");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(d.spawns(), 2);
}

// Covers the two moments at which a warm agent can die: between turns and early in the next one.
// In both the caller sees a normal result on the same session, and only the notices, pgids and
// spawn count tell of the new process.
TEST_F(AcpTurns, AWarmAgentThatDiedIsStartedAgain) {
  ACP& d = Make();
  // Between turns: the agent exits after its answer.
  Recorder r1;
  auto first = Run("th-1", R"({"steps":[{"exitAfter":0}]})", "", &r1);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(Eventually([&] { return GroupGone(r1.LastPgid()); }));
  Recorder r2;
  auto second = Run("th-1", "hi", "", &r2);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(r2.LastPgid(), r1.LastPgid());
  EXPECT_EQ(d.spawns(), 2);
  // Found dead at checkout ("it exited") or during the turn ("died"):
  // either way one notice, and the new agent loads the old session.
  auto notices = r2.Texts("notice");
  ASSERT_FALSE(notices.empty());
  EXPECT_THAT(notices[0],
              ::testing::MatchesRegex(
                  "the warm agent had (exited|died): starting it again"));
  // The turn was given no resume id, so the driver itself remembered the dead agent's session.
  EXPECT_EQ(second->ResumeID, first->ResumeID);

  // During a turn, before it said anything: the turn is tried once more on
  // a new agent that loads the session.
  std::string once = dir_ + "/died-once";
  Recorder r3;
  // The same prompt goes to both agents. The path given to exitOnce makes only the first of them
  // exit; if the second did so too, "second try" would not be reached.
  auto third = Run(
      "th-1",
      R"({"steps":[{"exitOnce":")" + once + R"("},{"chunk":"second try"}]})",
      "", &r3);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(third->Text, "second try");
  EXPECT_EQ(third->ResumeID, first->ResumeID);
  EXPECT_EQ(d.spawns(), 3);
  // The recorder saw the warm agent that died and then its replacement, both within one turn.
  EXPECT_EQ(r3.pgids.size(), 2u);
  EXPECT_THAT(
      r3.Texts("notice"),
      ::testing::Contains("the warm agent had died: starting it again"));
  EXPECT_THAT(logs_.str(), HasSubstr("msg=\"acp: the thread's warm agent died: "
                                     "starting it again\" thread=th-1"));
  auto loads = Params("session/load");
  ASSERT_FALSE(loads.empty());
  // The turn before this one loaded the session as well, so the last request is the one to look
  // at.
  EXPECT_EQ(loads.back()["sessionId"], first->ResumeID);
}

// The fixture's timers stand in for real ones, so the test decides when an idle limit passes. Each
// finished turn arms a new timer: index 0 after "one", 1 after "two" and 2 after "three".
TEST_F(AcpTurns, IdleAgentsAreReapedAndStaleTimersDoNothing) {
  config::Manifest m = Manifest();
  m.Driver.IdleTimeout = 90s;
  ACP& d = Make(m, timers_.After());
  Recorder r1;
  ASSERT_TRUE(Run("th-1", "one", "", &r1).has_value());
  ASSERT_EQ(timers_.Count(), 1u);
  EXPECT_EQ(timers_.Delay(0), Duration(90s));

  // The agent is handed to the next turn; the old timer fires late.
  ASSERT_TRUE(Run("th-1", "two").has_value());
  ASSERT_EQ(timers_.Count(), 2u);
  // Timer 0 belongs to the idle spell that turn "two" ended. Firing it must not close the agent,
  // which is idle again under timer 1; turn "three" finds the same group still running.
  timers_.Fire(0);
  Recorder r3;
  ASSERT_TRUE(Run("th-1", "three", "", &r3).has_value());
  EXPECT_THAT(r3.pgids, ElementsAre(r1.LastPgid()));
  EXPECT_EQ(d.spawns(), 1);

  // The current timer closes it.
  ASSERT_EQ(timers_.Count(), 3u);
  timers_.Fire(2);
  // Waits, because the agent may still be on its way out when Fire returns.
  ASSERT_TRUE(Eventually([&] { return GroupGone(r1.LastPgid()); }));
  ASSERT_TRUE(Eventually([&] {
    return logs_.str().find(
               "msg=\"acp: the thread's agent was idle: closing "
               "it\" thread=th-1 idle_timeout=1m30s") != std::string::npos;
  }));
  ASSERT_TRUE(Run("th-1", "four").has_value());
  EXPECT_EQ(d.spawns(), 2);
}

TEST_F(AcpTurns, TheLeastRecentlyUsedIdleAgentMakesRoom) {
  // No test timer is fired here, so the idle limit cannot be what closes an agent; only the bound
  // on warm agents can.
  ACP& d = Make(Manifest(), timers_.After());
  std::vector<int> pgids;
  for (int i = 1; i <= 5; i++) {
    Recorder r;
    ASSERT_TRUE(Run(Sprintf("th-%d", i), "hi", "", &r).has_value());
    pgids.push_back(r.LastPgid());
  }
  EXPECT_EQ(d.spawns(), 5);
  // At most 4 agents stay warm, so the fifth thread pushes one out. All five are idle by then, and
  // th-1 has been so the longest. The loop at the end checks that th-2 to th-5 were spared.
  ASSERT_TRUE(Eventually([&] { return GroupGone(pgids[0]); }));
  EXPECT_THAT(logs_.str(),
              HasSubstr("msg=\"acp: closing the least recently used warm "
                        "agent\" thread=th-1 max_warm=4"));
  for (int i = 1; i < 5; i++) EXPECT_FALSE(GroupGone(pgids[i])) << i;
}

TEST_F(AcpTurns, ANewSeatSessionReplacesTheAgent) {
  ACP& d = Make();
  auto first = Run("th-1", "one");
  ASSERT_TRUE(first.has_value());
  Turn t = MakeTurn("th-1", "two");
  // Same thread, other seat session: a warm agent is reused only within the session it was started
  // under.
  t.Session.ID = "seat-session-2";
  auto second = d.Turn(Context(), t);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(d.spawns(), 2);
  // With no resume id the new agent loads the old agent's session.
  EXPECT_EQ(second->ResumeID, first->ResumeID);
  EXPECT_THAT(logs_.str(),
              HasSubstr("msg=\"acp: replacing the thread's agent\" thread=th-1 "
                        "why=\"the seat session it was started under ended\" "
                        "session=" +
                        first->ResumeID));
}

// Three ways for an agent to fail before any prompt is sent. Each block makes its own driver, and
// where a process was started its group must be gone by the time the turn returns.
TEST_F(AcpTurns, GreetingFailures) {
  {
    Make({"--protocol", "2"});
    Recorder rec;
    auto got = Run("th-1", "hi", "", &rec);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "acp: the agent speaks protocol version 2; the driver speaks 1");
    EXPECT_TRUE(GroupGone(rec.LastPgid()));
  }
  {
    // An agent that never answers: the turn's limit ends the wait.
    Make({"--no-init"});
    // The cause given with the timeout, not a general timeout message, is what the turn's error
    // ends with.
    auto [ctx, cancel] =
        WithTimeout(Context(), 300ms, Error::New("turn_timeout passed"));
    Recorder rec;
    auto got = Run("th-1", "hi", "", &rec, ctx);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "acp: turn stopped: turn_timeout passed");
    EXPECT_TRUE(GroupGone(rec.LastPgid()));
  }
  {
    // A command that cannot start.
    config::Manifest m = Manifest();
    m.Driver.Command = dir_ + "/missing";
    Make(m);
    auto got = Run("th-1", "hi");
    ASSERT_FALSE(got.has_value());
    // Only the start is compared, as the reason after it comes from the system.
    EXPECT_THAT(got.error().message(),
                StartsWith("start " + dir_ + "/missing: "));
  }
}

// A turn that is stopped costs the thread its agent, whether the agent obeys the cancel or ignores
// it. Both runs cancel from inside the event handler on the first chunk, so the prompt is surely
// under way and, thanks to waitCancel or hang, not yet over.
TEST_F(AcpTurns, AStoppedTurnCancelsThePromptAndClosesTheAgent) {
  ACP& d = Make();
  // The agent ends its prompt when asked.
  {
    auto [ctx, cancel] = WithCancel(Context());
    Turn t =
        MakeTurn("th-1", R"({"steps":[{"chunk":"x"},{"waitCancel":true}]})");
    Recorder rec;
    rec.Attach(&t);
    t.Events = [&rec, cancel = cancel](const Event& e) {
      {
        // The lock ends with this inner block, so that cancel is not called while rec.mu is held.
        std::lock_guard<std::mutex> l(rec.mu);
        rec.events.push_back(e);
      }
      if (e.Type == "chunk") cancel(Error::New("turn_timeout passed"));
    };
    auto got = d.Turn(ctx, t);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "acp: turn stopped: turn_timeout passed");
    EXPECT_TRUE(GroupGone(rec.LastPgid()));
    ASSERT_EQ(Params("session/cancel").size(), 1u);
  }
  // One that ignores it and its closed input: its group is killed.
  {
    auto [ctx, cancel] = WithCancel(Context());
    Turn t = MakeTurn("th-2", R"({"steps":[{"chunk":"x"},{"hang":true}]})");
    Recorder rec;
    rec.Attach(&t);
    t.Events = [cancel = cancel](const Event& e) {
      if (e.Type == "chunk") cancel(Error::New("shutting down"));
    };
    auto got = d.Turn(ctx, t);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "acp: turn stopped: shutting down");
    EXPECT_TRUE(GroupGone(rec.LastPgid()));
  }
  // The thread's next turn starts a new agent, which loads the session.
  EXPECT_EQ(d.spawns(), 2);
  // The first agent ended its prompt when asked and yet was not kept warm: th-1 needs a third
  // process.
  ASSERT_TRUE(Run("th-1", "hi").has_value());
  EXPECT_EQ(d.spawns(), 3);
}

TEST_F(AcpTurns, CloseEndsARunningTurnsAgentToo) {
  ACP& d = Make();
  Signal chunk;
  Turn t = MakeTurn("th-1", R"({"steps":[{"chunk":"x"},{"waitCancel":true}]})");
  Recorder rec;
  rec.Attach(&t);
  t.Events = [&](const Event& e) {
    if (e.Type == "chunk") chunk.Fire();
  };
  // The outer Result holds a value or an error, the inner one is the driver's answer. It is
  // written by the thread and read only after the join, so it needs no lock.
  truvel::Result<drivers::Result> got;
  std::thread running([&] { got = d.Turn(Context(), t); });
  // Close must meet a turn in progress, so the test first waits for a chunk to prove that the
  // prompt is running.
  ASSERT_FALSE(chunk.Wait(Context()));
  d.Close();
  running.join();
  ASSERT_FALSE(got.has_value());
  // What follows the method name is left open, since it may differ with how the agent goes down.
  EXPECT_THAT(got.error().message(), StartsWith("acp session/prompt: "));
  EXPECT_TRUE(GroupGone(rec.LastPgid()));
}

TEST_F(AcpTurns, ALineOverTheReadLimitFailsTheTurn) {
  Make();
  Recorder rec;
  // 5242880 bytes are 5 MiB on a single line. The connection cannot go on after a line it gave up
  // on, so the agent is closed as well.
  auto got = Run("th-1", R"({"steps":[{"bigLine":5242880}]})", "", &rec);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "acp session/prompt: line too long");
  EXPECT_TRUE(GroupGone(rec.LastPgid()));
}

// The comparison is on the dumped text, so it fixes the order of the keys too. An explicit "stdio"
// and an empty type give the same shape, without a type member. Env and headers come out in byte
// order, which puts "B" before "b" and keeps them as two headers.
TEST(AcpMCPServers, TheAgentsShape) {
  config::MCPServer stdio{.Name = "files",
                          .Command = "/bin/files",
                          .Args = {"-v", "x y"},
                          .Env = {{"B", "2"}, {"A", "1"}},
                          .Type = "stdio"};
  config::MCPServer bare{.Name = "bare", .Command = "/bin/bare"};
  config::MCPServer http{.Name = "docs",
                         .Type = "http",
                         .URL = "https://d/mcp",
                         .Headers = {{"b", "2"}, {"B", "1"}}};
  config::MCPServer sse{
      .Name = "ev", .Type = "sse", .URL = "http://127.0.0.1:9/e"};
  std::vector<std::string> got;
  for (const auto& s : acpMCPServers({stdio, bare, http, sse})) {
    got.push_back(DumpCompact(s.ToJson()));
  }
  EXPECT_THAT(
      got,
      ElementsAre(
          R"({"name":"files","command":"/bin/files","args":["-v","x y"],"env":[{"name":"A","value":"1"},{"name":"B","value":"2"}]})",
          R"({"name":"bare","command":"/bin/bare","args":[],"env":[]})",
          R"({"type":"http","name":"docs","url":"https://d/mcp","headers":[{"name":"B","value":"1"},{"name":"b","value":"2"}]})",
          R"({"type":"sse","name":"ev","url":"http://127.0.0.1:9/e","headers":[]})"));
}

// Both spellings of the update's name count, and a content block without a type is taken as text.
// In a list only the text blocks are joined, so "1", an image and "2" give "12". Thoughts, a text
// that is not a string, content that is a bare string and an update that is not an object all give
// an empty string.
TEST(AcpMessageText, Updates) {
  struct Case {
    std::string update, want;
  } cases[] = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}})",
       "a"},
      {R"({"sessionUpdate":"agentMessageChunk","content":{"text":"b"}})", "b"},
      {R"({"sessionUpdate":"agent_message_chunk","content":[{"type":"text","text":"1"},{"type":"image"},{"type":"text","text":"2"}]})",
       "12"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"t"}})",
       ""},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":7}})",
       ""},
      {R"({"sessionUpdate":"agent_message_chunk","content":"plain"})", ""},
      {R"([1])", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agentMessageText(c.update), c.want) << c.update;
}

}  // namespace
}  // namespace truvel::drivers
