// An answer speaks for its seat whatever happened to the seat's session
// while the turn ran: a daemon restarted mid-turn ends that session, and
// the answer still goes out under the seat's verified identity.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "message_stack.h"

namespace truvel::e2e {
namespace {

using testkit::Count;

using AnswerIdentity = Stack;

TEST_F(AnswerIdentity, DaemonRestartedMidTurn) {
  StartDaemon();
  Seat("ident", "answer.sh", {"2"});
  StartRuntime();
  ASSERT_TRUE(testkit::Eventually(
      [&] { return Count(RuntimeLog(), "msg=\"seat session open\"") > 0; },
      60s));
  Publish("ident", "i-1", "hello");
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        auto steps = JournalSteps("ident", "i-1");
        return std::find(steps.begin(), steps.end(), "running") != steps.end();
      },
      60s));
  daemon->Signal(SIGKILL);
  ASSERT_EQ(daemon->Wait(30s), 128 + SIGKILL);
  StartDaemon();

  ASSERT_TRUE(
      testkit::Eventually([&] { return !Answers("ident").empty(); }, 60s));
  auto read = dc::New(sock).StreamRead(
      Context(), {.Subject = "seats.local.ident.done", .Limit = 10});
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  const dc::Event& answer = read->front();
  ASSERT_TRUE(answer.Sender.has_value());
  EXPECT_TRUE(answer.Sender->Verified);
  EXPECT_TRUE(answer.Sender->SPIFFEID.ends_with("/seat/ident"))
      << answer.Sender->SPIFFEID;
  EXPECT_EQ(StopRuntime(), 0);
}

}  // namespace
}  // namespace truvel::e2e
