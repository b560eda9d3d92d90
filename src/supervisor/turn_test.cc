// One turn of an accepted message: the journal gate, the resume id, the
// kinds of answers, and the ends of failed turns (retry after a delay,
// blocked on the last delivery, handed back at shutdown).
#include "supervisor/turn.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kit/wait.h"
#include "platform/launcher.h"
#include "supervisor/testing/message_fixture.h"

namespace truvel::supervisor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Turns = MessageTest;

TEST_F(Turns, NoStartedRecordNoWorker) {
  Open();
  // With the journal closed, the "started" record cannot be written, so turn() returns before it
  // sets the seat busy or calls the driver.
  ASSERT_FALSE(st->j_->Close());
  Handle(Message(Payload()));
  EXPECT_TRUE(drv->Turns().empty());
  EXPECT_THAT(AckKinds(), ElementsAre("nak"));
  EXPECT_EQ(Records("journal write failed").size(), 1u);
  EXPECT_EQ(
      Records("the journal cannot be written: handing the message back").size(),
      1u);
  EXPECT_TRUE(Records("turn starting").empty());
  EXPECT_EQ(State(), "idle");
}

TEST_F(Turns, ResumeId) {
  Open();
  // The journal's id is used only when the message carries none, which is the case for messages a
  // and c.
  ASSERT_FALSE(st->j_->Bind("t1", "from-journal", "", 0));
  drv->Push({.result = drivers::Result{.Kind = "done", .ResumeID = "next-1"}});
  Handle(Message(Payload(R"(,"threadId":"t1")"), 1, "a"));
  drv->Push({});
  // The id in the message wins over the journal's. That turn c still resumes next-1 shows that
  // "given" served this one turn and did not replace the thread's id.
  Handle(Message(Payload(R"(,"threadId":"t1","resumeId":"given")"), 1, "b"));
  drv->Push({});
  Handle(Message(Payload(R"(,"threadId":"t1")"), 1, "c"));

  auto turns = drv->Turns();
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].ResumeID, "from-journal");
  EXPECT_EQ(turns[1].ResumeID, "given");
  // The finished turn's resume id is the thread's from then on.
  EXPECT_EQ(turns[2].ResumeID, "next-1");
  auto starting = Records("turn starting");
  ASSERT_EQ(starting.size(), 3u);
  EXPECT_THAT(starting[0], HasSubstr(" thread=t1 resume_id=from-journal"));
  EXPECT_THAT(starting[1], HasSubstr(" resume_id=given"));
  EXPECT_THAT(Records("turn finished")[0], HasSubstr(" resume_id=next-1"));
  auto j = Journal();
  auto fin = std::find_if(j.begin(), j.end(), [](const journal::Record& r) {
    return r.MsgID == "a" && r.State == journal::kFinished;
  });
  ASSERT_NE(fin, j.end());
  EXPECT_EQ(fin->ResumeID, "next-1");
  // The marker is the seat's name and the message's sequence number: seat ops, sequence 7.
  EXPECT_EQ(fin->Marker, "ops/7");
  EXPECT_EQ(fin->ThreadID, "t1");
}

TEST_F(Turns, AnswerKinds) {
  Open();
  struct Case {
    std::string driver_kind;
    std::string answer_kind;
  };
  // turn() lets only "blocked" through and turns every other kind into "done", so an empty and an
  // unknown kind both count as answers.
  std::vector<Case> cases = {
      {"blocked", "blocked"}, {"done", "done"}, {"", "done"}, {"odd", "done"}};
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "k-" + std::to_string(++n);
    drv->Push({.result = drivers::Result{
                   .Kind = c.driver_kind, .Text = "t", .Reason = "why"}});
    Handle(Message(Payload(), 1, id));
    // Expected as subject, message id and JSON body: the first case gives seats.dev.ops.blocked,
    // then k-1.blocked. The reason is kept for the done kinds too.
    EXPECT_EQ(Answers().back(),
              "seats.dev.ops." + c.answer_kind + " " + id + "." +
                  c.answer_kind +
                  R"( {"tenant":"acme","env":"dev","seat":"ops","text":"t",)"
                  R"("in_reply_to":")" +
                  id + R"(","reason":"why"})")
        << c.driver_kind;
    // Index 0 is the "started" record that precedes the worker.
    EXPECT_EQ(Steps(id)[1], "finished/" + c.answer_kind);
  }
}

// A failed turn is handed back after a delay growing with the delivery
// count, and answered blocked on the last delivery, naming a limit hit.
TEST_F(Turns, FailedTurns) {
  // Short enough that a hanging driver is soon ended by the turn's own time limit, which turn()
  // tells from a shutdown by the signal's cause.
  manifest.Limits.TurnTimeout = std::chrono::milliseconds(20);
  // The delay is this base times the delivery count: 3ms on the first delivery, 9ms on the third.
  opts.RetryDelay = std::chrono::milliseconds(3);
  Open();
  struct Case {
    std::string name;
    ScriptedDriver::Outcome outcome;
    uint64_t delivered;
    std::string limit;     // as logged
    std::string retry_in;  // empty on the last delivery
    std::string answer;    // the blocked answer's JSON tail
  };
  // The wrapping keeps the cause, so Is() still finds ErrMemoryMax and the limit is named, while
  // the answer's text shows the whole message. The plain error below matches no limit, so its
  // reason is "failed" and its limit is logged as an empty quoted string.
  Error mem = Errorf("worker: %w", platform::ErrMemoryMax);
  Error plain = Error::New("worker exited 1: boom");
  std::vector<Case> cases = {
      {"timeout, first", {.hang = true}, 1, "turn_timeout", "3ms", ""},
      {"timeout, third", {.hang = true}, 3, "turn_timeout", "9ms", ""},
      {"timeout, last",
       {.hang = true},
       5,
       "turn_timeout",
       "",
       R"("text":"worker stopped: turn_timeout passed","in_reply_to":"f-2",)"
       R"("reason":"limit","limit":"turn_timeout"})"},
      {"memory, last",
       {.result = Fail(mem)},
       5,
       "memory_max",
       "",
       R"("text":"worker: memory_max exceeded","in_reply_to":"f-3",)"
       R"("reason":"limit","limit":"memory_max"})"},
      {"plain, first", {.result = Fail(plain)}, 1, "\"\"", "3ms", ""},
      {"plain, last",
       {.result = Fail(plain)},
       5,
       "\"\"",
       "",
       R"("text":"worker exited 1: boom","in_reply_to":"f-5",)"
       R"("reason":"failed"})"},
  };
  // Ids follow the order of the cases, f-0 to f-5, and the expected answers above name f-2, f-3
  // and f-5. Inserting or moving a case means changing those ids.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The logs start afresh for each case, but acks and answers pile up over the loop, so the
    // checks below compare against the counts taken here.
    logs.clear();
    size_t acks = AckKinds().size();
    size_t answers = Answers().size();
    std::string id = "f-" + std::to_string(n++);
    drv->Push(c.outcome);
    Handle(Message(Payload(), c.delivered, id));
    if (c.retry_in.empty()) {
      // The " took=" that follows pins the end of the value, so an empty limit cannot pass for a
      // longer one.
      EXPECT_THAT(Attrs("turn failed on its last delivery: publishing blocked"),
                  HasSubstr(" limit=" + c.limit + " took="));
      ASSERT_EQ(Answers().size(), answers + 1);
      EXPECT_EQ(Answers().back(),
                "seats.dev.ops.blocked " + id + ".blocked " +
                    R"({"tenant":"acme","env":"dev","seat":"ops",)" + c.answer);
      EXPECT_EQ(AckKinds().back(), "ack");
      // The failed record is written first; the blocked answer then goes through the same
      // finished, published and acked steps as any other answer.
      EXPECT_THAT(Steps(id),
                  ElementsAre("started", "failed", "finished/blocked",
                              "published/blocked", "acked"));
    } else {
      EXPECT_THAT(Attrs("turn failed: handing the message back"),
                  HasSubstr(" limit=" + c.limit + " took="));
      EXPECT_THAT(Attrs("turn failed: handing the message back"),
                  HasSubstr(" retry_in=" + c.retry_in));
      EXPECT_EQ(Answers().size(), answers);
      ASSERT_EQ(AckKinds().size(), acks + 1);
      EXPECT_EQ(AckKinds().back(), "nak");
      // No finished record: the message is to be delivered again and run anew.
      EXPECT_THAT(Steps(id), ElementsAre("started", "failed"));
    }
  }
}

TEST_F(Turns, LongErrorsAreCutInTheBlockedAnswer) {
  Open();
  drv->Push({.result = Fail(Error::New(std::string(5000, 'e')))});
  Handle(Message(Payload(), 5));
  auto pubs = daemon->Publishes();
  ASSERT_EQ(pubs.size(), 1u);
  auto j = ParseJson(pubs[0].Data);
  ASSERT_TRUE(j);
  // The 5000 characters are cut to 2000, and the ellipsis comes on top of those.
  EXPECT_EQ((*j)["text"], std::string(2000, 'e') + "\u2026");
  // The log keeps the whole error.
  EXPECT_THAT(Attrs("turn failed on its last delivery: publishing blocked"),
              HasSubstr(std::string(5000, 'e')));
}

TEST_F(Turns, RetryDelayIsCappedAndShutdownCutsItShort) {
  // Raised so that delivery 7 is not the last and still gets a retry delay. Seven times 10s would
  // be 70s; the log must show the cap of one minute.
  opts.MaxDeliver = 10;
  opts.RetryDelay = std::chrono::seconds(10);
  Open();
  drv->Push({.result = Fail(Error::New("no"))});
  // Handle() stays inside the retry pause, so it runs on its own thread while the test looks at
  // the log and then ends the pause.
  std::thread t([&] { Handle(Message(Payload(), 7)); });
  ASSERT_TRUE(testkit::Eventually([&] {
    return !Records("turn failed: handing the message back").empty();
  }));
  EXPECT_THAT(Attrs("turn failed: handing the message back"),
              HasSubstr(" retry_in=1m0s"));
  // The message is still held during the pause; the nak is sent only when the pause ends.
  EXPECT_TRUE(AckKinds().empty());
  // The shutdown wakes the wait in turn(), which then hands the message back. Without it the join
  // would last the full minute.
  term();
  t.join();
  EXPECT_THAT(AckKinds(), ElementsAre("nak"));
}

TEST_F(Turns, LostHeartbeatDuringRetryDelaySendsNothing) {
  opts.RetryDelay = std::chrono::seconds(10);
  opts.Heartbeat = std::chrono::milliseconds(1);
  // Only the heartbeat's progress calls are refused, so a nak would get through if turn() sent
  // one. The lost signal ends the pause, and that one outcome skips the hand-back because the ack
  // id is gone.
  daemon->OnAck([](const AckCall& a) {
    return a.kind == "progress" ? Refused("ack", "no_message") : Error();
  });
  Open();
  drv->Push({.result = Fail(Error::New("no"))});
  Handle(Message(Payload()));
  EXPECT_TRUE(AckKinds().empty());
  EXPECT_THAT(Steps(), ElementsAre("started", "failed"));
}

TEST_F(Turns, DrainStopsTheTurnAndHandsTheMessageBack) {
  Open();
  drv->Push({.hang = true});
  std::thread t([&] { Handle(Message(Payload())); });
  // The driver must be inside the turn before the shutdown begins; otherwise the test would not
  // reach the path that stops a running worker.
  ASSERT_TRUE(testkit::Eventually([&] { return drv->Running(); }));
  EXPECT_EQ(State(), "busy");
  // The shutdown alone leaves the worker running, since the turn's signal derives from the worker
  // context. Cancelling that context ends the turn, and turn() then hands the message back at
  // once, with no retry delay.
  term();
  wcancel(Error::New("shutdown: the drain timeout passed"));
  t.join();
  EXPECT_EQ(
      Records("turn stopped by the shutdown: handing the message back").size(),
      1u);
  EXPECT_THAT(AckKinds(), ElementsAre("nak"));
  EXPECT_THAT(Steps(), ElementsAre("started", "failed"));
  EXPECT_TRUE(Answers().empty());
  EXPECT_EQ(State(), "idle");
}

// The daemon forgetting the ack id mid-turn does not stop the worker; the
// answer still goes out, and only the acknowledgement fails.
TEST_F(Turns, LostHeartbeatDuringTheTurn) {
  opts.Heartbeat = std::chrono::milliseconds(1);
  Signal gone;
  // The first progress call opens the driver's gate, so the worker cannot finish before the
  // heartbeat has been tried. Every kind of ack is refused, the final one included.
  daemon->OnAck([gone](const AckCall& a) {
    if (a.kind == "progress") gone.Fire();
    return Refused("ack", "no_message");
  });
  Open();
  drv->Push({.result = drivers::Result{.Kind = "done", .Text = "late"},
             .gate = gone});
  Handle(Message(Payload()));
  EXPECT_EQ(Records("in-progress refused: the ack id is gone (asleep past "
                    "AckWait, or the daemon restarted); the message will be "
                    "delivered again, and a running worker is left to finish")
                .size(),
            1u);
  EXPECT_EQ(Answers().size(), 1u);
  EXPECT_EQ(Records("the ack id is gone (AckWait passed or the daemon "
                    "restarted): the redelivery will be acked")
                .size(),
            1u);
  // There is no "acked" step, as the daemon refused the ack; the published record is the last one.
  EXPECT_THAT(Steps(),
              ElementsAre("started", "finished/done", "published/done"));
}

}  // namespace
}  // namespace truvel::supervisor::testing
