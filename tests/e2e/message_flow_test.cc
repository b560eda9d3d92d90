// Inbox messages through the real daemon and the real runtime, answered by
// real exec workers: answered, handed to a person (exit 75), failing until
// the last delivery, refused, and held by the hourly budget.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_stack.h"

namespace truvel::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Messages = Stack;

// The plain course of a message: the client publishes it and waits, the worker answers, and the
// journal shows the steps in between. The later tests change one condition each and end in a
// blocked answer or a held message.
TEST_F(Messages, Answered) {
  StartDaemon();
  Seat("alpha", "answer.sh");
  StartRuntime();
  std::string out;
  ASSERT_EQ(
      Send({"--msg-id", "hello-1", "--wait", "60s", "alpha", "hello"}, &out), 0)
      << out;
  EXPECT_EQ(out, "answer to hello-1\n");
  auto answers = Answers("alpha");
  ASSERT_EQ(answers.size(), 1u);
  // The answer's id is the message's id with the kind of answer added, so an answer published
  // twice carries the same id.
  EXPECT_EQ(answers[0].msg_id, "hello-1.done");
  // Compared as text and not as parsed JSON, so the order of the keys counts too.
  EXPECT_EQ(answers[0].data,
            R"({"tenant":")" + tenant +
                R"(","env":"local","seat":"alpha","text":"answer to hello-1",)"
                R"("in_reply_to":"hello-1"})");
  // The answer is published before the message is acked, so the client can have it while the last
  // step is not yet in the journal.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto s = JournalSteps("alpha", "hello-1");
    return !s.empty() && s.back() == "acked";
  }));
  EXPECT_THAT(
      JournalSteps("alpha", "hello-1"),
      ElementsAre("started", "running", "finished", "published", "acked"));
  EXPECT_EQ(StopRuntime(), 0);
}

TEST_F(Messages, WorkerHandsTheTurnToAPerson) {
  StartDaemon();
  Seat("alpha", "exit_with.sh", {"75", "", "needs a person"});
  StartRuntime();
  std::string out;
  // The exit status tells the client how the turn ended: 3 for a blocked answer, where an answered
  // message gives 0.
  EXPECT_EQ(Send({"--msg-id", "p-1", "--wait", "60s", "alpha", "do it"}, &out),
            3);
  EXPECT_EQ(out, "needs a person\n");
  auto answers = Answers("alpha");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].msg_id, "p-1.blocked");
  // The reason tells the blocked cases apart: "worker" when the worker asked for a person,
  // "failed" after the last delivery, "sender" for a refused sender.
  EXPECT_EQ(answers[0].json.value("reason", ""), "worker");
  EXPECT_EQ(StopRuntime(), 0);
}

// Deliveries 1 to 4 went to an earlier holder that handed them back; the
// runtime's worker fails the fifth and last, which is answered blocked.
TEST_F(Messages, FailingUntilTheLastDelivery) {
  StartDaemon();
  Seat("alpha", "exit_with.sh", {"1", "", "boom"});
  Publish("alpha", "f-1", "try");
  {
    // The test itself holds the seat here, before the runtime starts, to use up deliveries without
    // running a worker.
    auto s = client.OpenSession(Context(), {.Scope = "test", .Seat = "alpha"});
    ASSERT_TRUE(s) << s.error().message();
    for (int i = 1; i <= 4; i++) {
      auto ev = client.Pull(Context(), "alpha", 10s);
      ASSERT_TRUE(ev && *ev) << i;
      // Deliveries count from 1, so after four rounds the runtime gets number 5.
      EXPECT_EQ((*ev)->Delivered, uint64_t(i));
      // Hands the message back at once, so the next Pull need not wait for the ack time to pass.
      // The call returns an error, so false means that it worked.
      ASSERT_FALSE(client.Ack(Context(), (*ev)->AckID, "nak"));
    }
    // The seat has to be free before the runtime opens its own session on it.
    ASSERT_FALSE((*s)->Close());
  }
  StartRuntime();
  ASSERT_TRUE(
      testkit::Eventually([&] { return !Answers("alpha").empty(); }, 60s));
  auto answers = Answers("alpha");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].msg_id, "f-1.blocked");
  EXPECT_EQ(answers[0].data,
            R"({"tenant":")" + tenant +
                R"(","env":"local","seat":"alpha",)"
                R"("text":"worker exited 1: boom","in_reply_to":"f-1",)"
                R"("reason":"failed"})");
  EXPECT_THAT(RuntimeLog(),
              HasSubstr("msg=\"turn failed on its last delivery: publishing "
                        "blocked\" seat=alpha seq=1 msg_id=f-1 delivered=5 "));
  EXPECT_EQ(StopRuntime(), 0);
}

TEST_F(Messages, RefusedSenderIsAnsweredBlocked) {
  StartDaemon();
  // Only seats may send to alpha, while the command line sends as a user, so the message is
  // refused.
  Seat("alpha", "answer.sh", {},
       "allow_senders: [\"spiffe://local/seat/*\"]\n");
  StartRuntime();
  // The refusal names the sender, which depends on who runs the test, so the name is asked of the
  // daemon.
  auto st = client.Status(Context());
  ASSERT_TRUE(st);
  std::string out;
  EXPECT_EQ(Send({"--msg-id", "r-1", "--wait", "60s", "alpha", "hi"}, &out), 3);
  EXPECT_EQ(out, "spiffe://local/user/" + st->Person +
                     " is not in this seat's allow_senders\n");
  auto answers = Answers("alpha");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].json.value("reason", ""), "sender");
  EXPECT_EQ(StopRuntime(), 0);
}

TEST_F(Messages, HourlyBudgetHoldsAMessagePaused) {
  StartDaemon();
  // The last argument is the hourly budget: one turn, which b-1 spends.
  Seat("alpha", "answer.sh", {}, "", 1);
  StartRuntime();
  std::string out;
  // b-1 must be answered before b-2 is published, so that it is surely b-2 that finds the budget
  // spent.
  ASSERT_EQ(Send({"--msg-id", "b-1", "--wait", "60s", "alpha", "one"}, &out),
            0);
  Publish("alpha", "b-2", "two");
  auto inbox = Read("seats.local.alpha.inbox");
  ASSERT_EQ(inbox.size(), 2u);
  // The status and the log name a message by its place in the stream, so the test looks up b-2's
  // instead of assuming it.
  const uint64_t second = inbox[1].seq;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        // Only the latest status counts, and it has to name b-2: an earlier state or another
        // message's does not end the wait.
        auto s = Read("seats.local.alpha.status");
        return !s.empty() && s.back().json.value("state", "") == "paused" &&
               s.back().json.value("seq", uint64_t(0)) == second;
      },
      60s))
      << RuntimeLog();
  EXPECT_THAT(RuntimeLog(),
              HasSubstr("msg=\"max_turns_per_hour spent: holding the message\" "
                        "seat=alpha seq=" +
                        std::to_string(second) +
                        " msg_id=b-2 delivered=1 turns=1 free_at="));
  EXPECT_EQ(Answers("alpha").size(), 1u);
  // SIGTERM hands the held message back; the runtime still exits 0.
  EXPECT_EQ(StopRuntime(), 0);
  // Read after the runtime has exited, so this is its last word on the seat: the pause does not
  // outlive it.
  EXPECT_THAT(Read("seats.local.alpha.status").back().json.value("state", ""),
              "offline");
}

}  // namespace
}  // namespace truvel::e2e
