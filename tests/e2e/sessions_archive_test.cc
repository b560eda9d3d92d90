// Seats with sessions enabled, through the real daemon and runtime: the
// turns of a thread land in the daemon's archive once each, across a
// runtime killed mid-turn and the message delivered again, and an agent
// without a session of its own is shown the thread's earlier turns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "message_stack.h"

namespace truvel::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Sessions = Stack;

constexpr std::string_view kSessions = "sessions:\n  enabled: true\n";

// The archived turns of session `id` as "seq role body" texts.
std::vector<std::string> Archived(const dc::Client& c, const std::string& seat,
                                  const std::string& id) {
  std::vector<std::string> out;
  auto h =
      c.SessionsGet(Context(), {.Seat = seat, .SessionID = id, .All = true});
  if (!h) return out;
  for (const auto& t : h->Turns) {
    out.push_back(std::to_string(t.Seq) + " " + t.Role + " " + t.Body);
  }
  return out;
}

TEST_F(Sessions, TurnsArchivedOnceAcrossARestart) {
  // A short acknowledgement wait brings the message of a killed runtime
  // back soon.
  StartDaemon({"--ack-wait", "2s"});
  Seat("alpha", "hang_once.sh", {dir + "/hung", "a-2"}, std::string(kSessions));
  StartRuntime();
  const std::string thread = "conversation-1";  // names its own session
  std::string out;
  ASSERT_EQ(Send({"--msg-id", "a-1", "--thread", thread, "--wait", "60s",
                  "alpha", "first"},
                 &out),
            0)
      << out;
  ASSERT_TRUE(testkit::Eventually(
      [&] { return Archived(client, "alpha", thread).size() == 2; }, 60s))
      << RuntimeLog();

  // The second message's worker hangs; the runtime is killed under it.
  ASSERT_EQ(
      Send({"--msg-id", "a-2", "--thread", thread, "alpha", "second"}, &out),
      0);
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        auto s = JournalSteps("alpha", "a-2");
        return std::find(s.begin(), s.end(), "running") != s.end();
      },
      60s));
  runtime->Signal(SIGKILL);
  ASSERT_EQ(runtime->Wait(30s), 128 + SIGKILL);
  runtime.reset();

  StartRuntime();
  ASSERT_TRUE(testkit::Eventually(
      [&] { return Archived(client, "alpha", thread).size() >= 4; }, 60s))
      << RuntimeLog();
  EXPECT_EQ(StopRuntime(), 0);
  EXPECT_THAT(Archived(client, "alpha", thread),
              ElementsAre("0 user first", "1 assistant answer to a-1",
                          "2 user second", "3 assistant answer to a-2"));
  auto h = client.SessionsGet(
      Context(), {.Seat = "alpha", .SessionID = thread, .All = true});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Session.Seat, "alpha");
  const Json& meta = h->Turns[2].Meta;
  EXPECT_EQ(IsRawJson(meta) ? RawText(meta) : meta.dump(),
            R"({"turn":"a-2","source":"nats","driver":"exec","kind":"done"})");
  // An exec worker is handed the message as it came.
  EXPECT_THAT(
      RuntimeLog(),
      ::testing::Not(HasSubstr("earlier turns lead this turn's prompt")));
}

TEST_F(Sessions, AnAgentWithoutItsSessionIsShownTheEarlierTurns) {
  StartDaemon();
  std::filesystem::create_directories(dir + "/prompts");
  WriteSeat("bravo",
            "version: 1\nseat: bravo\nscope: test\ndriver:\n"
            "  kind: claude\n  command: " +
                testkit::Agent("claude_record.sh") + "\n  args: [" +
                Json(dir + "/prompts").dump() + "]\nworkspace: " + dir +
                "/ws\nlimits:\n  turn_timeout: 1m\nack_wait: 15s\n" +
                std::string(kSessions));
  StartRuntime();
  if (!testkit::Eventually(
          [&] {
            return RuntimeLog().find("seat session open") !=
                       std::string::npos ||
                   RuntimeLog().find("seat stays closed") != std::string::npos;
          },
          60s)) {
    FAIL() << RuntimeLog();
  }
  if (RuntimeLog().find("not available in this build") != std::string::npos) {
    GTEST_SKIP() << "this build has no claude driver";
  }
  const std::string thread = "conversation-2";
  std::string out;
  ASSERT_EQ(Send({"--msg-id", "c-1", "--thread", thread, "--wait", "60s",
                  "bravo", "first question"},
                 &out),
            0)
      << out << RuntimeLog();
  EXPECT_EQ(ReadFile(dir + "/prompts/c-1"), "first question");
  ASSERT_TRUE(testkit::Eventually(
      [&] { return Archived(client, "bravo", thread).size() == 2; }, 60s))
      << RuntimeLog();
  ASSERT_EQ(Send({"--msg-id", "c-2", "--thread", thread, "--wait", "60s",
                  "bravo", "second question"},
                 &out),
            0)
      << out;
  EXPECT_EQ(ReadFile(dir + "/prompts/c-2"),
            "[Earlier in this conversation: 2 turns from truvel-sessions, "
            "oldest first. Continue the conversation from them.]\n\n"
            "user: first question\n\nassistant: answer to c-1\n\n"
            "[End of the earlier turns. The new message:]\n\n"
            "second question");
  EXPECT_THAT(RuntimeLog(),
              HasSubstr("msg=\"sessions: the thread's earlier turns lead this "
                        "turn's prompt\" seat=bravo thread=conversation-2 "
                        "session=conversation-2 turns=2 of=2"));
  EXPECT_EQ(StopRuntime(), 0);
}

}  // namespace
}  // namespace truvel::e2e
