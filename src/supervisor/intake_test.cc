// What the seat decides for one delivery: run it, publish what the journal
// kept, only acknowledge, refuse it, or hold it for the hourly budget.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kit/wait.h"
#include "supervisor/testing/message_fixture.h"

namespace truvel::supervisor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Intake = MessageTest;

TEST_F(Intake, AnsweredMessage) {
  Open();
  // The angle brackets show how the answer's JSON is escaped, and the process group makes the
  // journal carry a "running" record; a script without one leaves that step out, as in the
  // kept-answer test.
  drv->Push({.result = drivers::Result{.Kind = "done", .Text = "hi <you>"},
             .pgid = 4242});
  Handle(Message(Payload(R"(,"envId":"e1","threadId":"t1","url":"u")")));

  auto turns = drv->Turns();
  ASSERT_EQ(turns.size(), 1u);
  const drivers::Turn& t = turns[0];
  EXPECT_EQ(t.MsgID, "m-1");
  EXPECT_EQ(t.Seq, 7u);
  EXPECT_EQ(t.Delivered, 1u);
  // Both strings come from the delivery: the seat and Seq 7, and in Name also the delivery count
  // 1, so a redelivery runs under another name but the same marker.
  EXPECT_EQ(t.Name, "truvel-seat-ops-7-1");
  EXPECT_EQ(t.Marker, "ops/7");
  EXPECT_EQ(
      t.Raw,
      Message(Payload(R"(,"envId":"e1","threadId":"t1","url":"u")")).Data);
  EXPECT_EQ(t.Session.Seat, "ops");
  EXPECT_EQ(t.Session.Env, "dev");

  EXPECT_THAT(
      Answers(),
      ElementsAre("seats.dev.ops.done m-1.done "
                  R"({"tenant":"acme","env":"dev","seat":"ops",)"
                  R"("envId":"e1","threadId":"t1","url":"u",)"
                  R"("text":"hi \u003cyou\u003e","in_reply_to":"m-1"})"));
  auto pubs = daemon->Publishes();
  ASSERT_FALSE(pubs.empty());
  EXPECT_EQ(pubs.back().Seat, "ops");
  EXPECT_TRUE(pubs.back().Persist);
  EXPECT_THAT(AckKinds(), ElementsAre("ack"));
  EXPECT_EQ(daemon->Acks().back().id, "ack-m-1-1");
  // The result is journaled before it is published, and the message is acked last. If a run stops
  // in between, the redelivery finds "finished" and can publish the kept answer without a second
  // turn.
  EXPECT_THAT(Steps(), ElementsAre("started", "running", "finished/done",
                                   "published/done", "acked"));
  auto j = Journal();
  // Index 1 is the running record and index 2 the finished one, in the order of the steps above.
  // The finished record's Result is what a redelivery decodes to rebuild the answer.
  EXPECT_EQ(j[1].PGID, 4242);
  EXPECT_EQ(j[1].Marker, "ops/7");
  EXPECT_EQ(j[2].Result,
            R"({"kind":"done","text":"hi \u003cyou\u003e","envId":"e1",)"
            R"("threadId":"t1","url":"u"})");

  // Every record about the message names it right after the seat.
  EXPECT_EQ(Attrs("turn starting"),
            " seat=ops seq=7 msg_id=m-1 delivered=1 driver=exec thread=t1 "
            "resume_id=\"\"");
  EXPECT_THAT(Attrs("turn finished"),
              HasSubstr(" seat=ops seq=7 msg_id=m-1 delivered=1 kind=done "
                        "took="));
  EXPECT_EQ(Attrs("published"),
            " seat=ops seq=7 msg_id=m-1 delivered=1 kind=done "
            "subject=seats.dev.ops.done stream_seq=1 nats_msg_id=m-1.done");
  EXPECT_EQ(Attrs("acked"), " seat=ops seq=7 msg_id=m-1 delivered=1");
}

// A redelivery is handled from the journal's last record of its id.
TEST_F(Intake, RedeliveryFollowsTheJournal) {
  struct Case {
    const char* name;
    std::vector<journal::Record> before;
    bool runs;
    const char* log;
  };
  // A record gets the kind "done" only together with a result. Id and Seq match those of the
  // message handled below, since the seat looks its journal up by message id.
  auto rec = [](std::string_view state, std::string result = "") {
    return journal::Record{.Seq = 7,
                           .MsgID = "m-1",
                           .State = std::string(state),
                           .Kind = result.empty() ? "" : "done",
                           .Result = result};
  };
  const std::string kept =
      R"({"kind":"done","text":"kept","path":"/w/p","threadId":"t1"})";
  // Three states mean the message was answered, so it is just acked. A finished record leads to
  // publishing, unless its result does not decode: "[1]" falls through to a new turn, as does a
  // failed one, because neither holds an answer to give.
  std::vector<Case> cases = {
      {"published",
       {rec(journal::kPublished)},
       false,
       "a copy of an answered message: acking"},
      {"acked",
       {rec(journal::kAcked)},
       false,
       "a copy of an answered message: acking"},
      {"refused",
       {rec(journal::kRefused)},
       false,
       "a copy of an answered message: acking"},
      {"finished",
       {rec(journal::kFinished, kept)},
       false,
       "redelivered after its turn finished: publishing the kept answer"},
      {"finished, undecodable",
       {rec(journal::kFinished, "[1]")},
       true,
       "turn starting"},
      {"failed",
       {rec(journal::kStarted), rec(journal::kFailed)},
       true,
       "turn starting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seat is closed before its journal file is removed. Daemon, driver and logs are replaced
    // as well, so the counts below belong to a single case.
    TearDownSeat();
    daemon = std::make_shared<FakeDaemon>();
    drv = std::make_shared<ScriptedDriver>();
    opts.Daemon = daemon;
    logs.clear();
    std::filesystem::remove(dir + "/ops.jsonl");
    {
      // The earlier records are written through a journal of their own, closed before Open() so
      // that the seat finds them when it opens the same file. Add and Close return an Error that
      // is true on failure, hence ASSERT_FALSE.
      auto pre = journal::Journal::Open(dir, "ops", &clock);
      ASSERT_TRUE(pre);
      for (const auto& r : c.before) ASSERT_FALSE((*pre)->Add(r));
      ASSERT_FALSE((*pre)->Close());
    }
    Open();
    Handle(Message(Payload(), 2));
    // Either way the message ends with a single ack; whether the driver ran is what tells the
    // cases apart.
    EXPECT_EQ(drv->Turns().size(), c.runs ? 1u : 0u);
    EXPECT_EQ(Records(c.log).size(), 1u) << logs.str();
    EXPECT_THAT(AckKinds(), ElementsAre("ack"));
    EXPECT_EQ(Steps().back(), "acked");
  }
}

TEST_F(Intake, KeptAnswerIsPublishedAgainByteForByte) {
  Open();
  // A path and an artifact next to the text make the answer more than one publication, so the test
  // covers the side messages as well as the main one.
  drv->Push({.result = drivers::Result{.Kind = "done",
                                       .Text = "first",
                                       .Path = "/w/p",
                                       .Artifacts = {"/w/a"}}});
  // The main answer is refused the first time: the message stays
  // unacknowledged, and its journal ends at "finished".
  daemon->OnPublish([](const dc::PublishRequest& r) -> Result<dc::Published> {
    if (r.Subject.ends_with(".done")) return Fail(Refused("publish", "denied"));
    return dc::Published{.Subject = r.Subject, .Stream = "SEATS", .Seq = 1};
  });
  Handle(Message(Payload(R"(,"threadId":"t1")")));
  auto first = Answers();
  // Answers() lists attempts, so the refused main answer is among these three.
  ASSERT_EQ(first.size(), 3u);
  // An ack here would lose the answer, as the daemon would not deliver the message again.
  EXPECT_TRUE(AckKinds().empty());
  EXPECT_THAT(Steps(), ElementsAre("started", "finished/done"));
  EXPECT_EQ(Records("done not published: the message stays unacked and comes "
                    "back")
                .size(),
            1u);

  daemon->OnPublish({});
  // The same id with a delivery count of 2 makes this a redelivery, which is answered from the
  // finished record.
  Handle(Message(Payload(R"(,"threadId":"t1")"), 2));
  auto all = Answers();
  ASSERT_EQ(all.size(), 6u);
  // The last three attempts must equal the first three, including subjects and message ids; the
  // driver's single turn shows that they were rebuilt from the journal.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()), first);
  EXPECT_EQ(drv->Turns().size(), 1u);
  EXPECT_THAT(AckKinds(), ElementsAre("ack"));
  EXPECT_THAT(Steps(), ElementsAre("started", "finished/done", "published/done",
                                   "acked"));
}

TEST_F(Intake, RefusalsAreAnsweredBlocked) {
  struct Case {
    std::string data;
    std::string reason;
    std::string text;
    // These stay empty where the payload did not parse, since refuse is then given an empty Inbox
    // and has nothing to copy.
    std::string keys;  // envId/threadId/url copied into the answer
  };
  const std::string invalid =
      "the inbox message is not the JSON payload of 01 §3.2";
  const std::string resume_rule =
      "resumeId: letters, digits and . _ : -, at most 128, not starting with -";
  // The cases follow the order of checks in handle: payload, address, text, resume id. The first
  // check that fails gives the detail. 129 letters are one over the limit, "-abc" starts with the
  // forbidden sign, and "a/b" holds a character outside the allowed set.
  std::vector<Case> cases = {
      {"not json", "invalid_message", invalid, ""},
      {"[1,2]", "invalid_message", invalid, ""},
      {R"({"seat":"ops","text":1})", "invalid_message", invalid, ""},
      {Payload() + " trailing", "invalid_message", invalid, ""},
      {R"({"env":"dev","seat":"web","text":"x","threadId":"t9"})",
       "invalid_message", "addressed to dev.web, not this seat (dev.ops)",
       R"("threadId":"t9",)"},
      {R"({"env":"prod","seat":"ops","text":"x"})", "invalid_message",
       "addressed to prod.ops, not this seat (dev.ops)", ""},
      {R"({"env":"dev","seat":"ops","text":" \n\t ","envId":"e","url":"u"})",
       "invalid_message", "the message has no text",
       R"("envId":"e","url":"u",)"},
      {Payload(R"(,"resumeId":")" + std::string(129, 'a') + "\""),
       "invalid_message", resume_rule, ""},
      {Payload(R"(,"resumeId":"-abc")"), "invalid_message", resume_rule, ""},
      {Payload(R"(,"resumeId":"a/b")"), "invalid_message", resume_rule, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    TearDownSeat();
    daemon = std::make_shared<FakeDaemon>();
    opts.Daemon = daemon;
    logs.clear();
    Open();
    // The journal file is kept from case to case, so each needs a new id; a repeated one would be
    // found as acked and get no blocked answer.
    std::string id = "r-" + std::to_string(++n);
    Handle(Message(c.data, 1, id));
    EXPECT_TRUE(drv->Turns().empty());
    // The expected text goes through the JSON writer to get the same quoting as the answer.
    std::string json = Json(c.text).dump();
    EXPECT_THAT(
        Answers(),
        ElementsAre("seats.dev.ops.blocked " + id + ".blocked " +
                    R"({"tenant":"acme","env":"dev","seat":"ops",)" + c.keys +
                    R"("text":)" + json + R"(,"in_reply_to":")" + id +
                    R"(","reason":")" + c.reason + R"("})"));
    // There is no "started" step, as no turn ran. The blocked answer still passes through finished
    // and published before the ack, like any other answer.
    EXPECT_THAT(Steps(id),
                ElementsAre("finished/blocked", "published/blocked", "acked"));
    EXPECT_THAT(
        Attrs("refusing the message"),
        HasSubstr("reason=" + c.reason + " detail=" + LogQuote(c.text)));
  }
}

TEST_F(Intake, ResumeIdOf128IsAccepted) {
  Open();
  // One letter, 126 more and a digit make 128, the longest id allowed.
  std::string id = "a" + std::string(126, 'b') + "9";
  Handle(Message(Payload(R"(,"resumeId":")" + id + "\"")));
  ASSERT_EQ(drv->Turns().size(), 1u);
  EXPECT_EQ(drv->Turns()[0].ResumeID, id);
}

TEST_F(Intake, SenderAllowList) {
  manifest.AllowSenders = {"spiffe://acme/seat/*"};
  // The allow list goes through config::Parse, as one written in a manifest would. The result
  // replaces the fixture's manifest, so the text has to name the seat "ops" again.
  auto parsed = config::Parse(R"(version: 1
seat: ops
scope: team
driver:
  kind: exec
  command: /bin/true
workspace: /tmp
allow_senders: ["spiffe://acme/seat/*"]
)");
  ASSERT_TRUE(parsed) << parsed.error().message();
  manifest = *parsed;
  Open();

  dc::Event unverified = Message(Payload(), 1, "s-1");
  // The id matches the pattern, but Verified is left false, so the sender is refused and the
  // detail does not repeat the id it claims.
  unverified.Sender = dc::Sender{.SPIFFEID = "spiffe://acme/seat/web"};
  Handle(unverified);
  dc::Event none = Message(Payload(), 1, "s-2");
  // Without a sender the id stays empty and verified stays false, which gives the same detail as
  // an unverified one.
  none.Sender.reset();
  Handle(none);
  Handle(Message(Payload(), 1, "s-3"));  // verified, no pattern matches
  dc::Event allowed = Message(Payload(), 1, "s-4");
  allowed.Sender =
      dc::Sender{.SPIFFEID = "spiffe://acme/seat/web", .Verified = true};
  Handle(allowed);

  auto details = Records("refusing the message");
  // The refusals are logged in the order the messages were handled, so the indexes below stand for
  // s-1, s-2 and s-3.
  ASSERT_EQ(details.size(), 3u);
  EXPECT_THAT(details[0], HasSubstr("reason=sender detail=\"an unverified "
                                    "sender is not in this seat's "
                                    "allow_senders\""));
  EXPECT_THAT(details[1], HasSubstr("detail=\"an unverified sender is not"));
  EXPECT_THAT(details[2], HasSubstr("detail=\"spiffe://acme/user/bob is not "
                                    "in this seat's allow_senders\""));
  ASSERT_EQ(drv->Turns().size(), 1u);
  EXPECT_EQ(drv->Turns()[0].MsgID, "s-4");
}

TEST_F(Intake, MaxDeliver) {
  Open();
  // The limit compares with "greater than": the fifth delivery still runs, and the sixth is
  // answered as blocked without a turn.
  Handle(Message(Payload(), 5, "d-5"));
  EXPECT_EQ(drv->Turns().size(), 1u);
  Handle(Message(Payload(), 6, "d-6"));
  EXPECT_EQ(drv->Turns().size(), 1u);
  auto answers = Answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1],
            "seats.dev.ops.blocked d-6.blocked "
            R"({"tenant":"acme","env":"dev","seat":"ops",)"
            R"("text":"delivered 6 times without an answer",)"
            R"("in_reply_to":"d-6","reason":"max_deliver"})");
  // Not a refusal: no notice, no refusal record.
  EXPECT_TRUE(Records("refusing the message").empty());
  EXPECT_THAT(Steps("d-6"),
              ElementsAre("finished/blocked", "published/blocked", "acked"));
}

TEST_F(Intake, HourlyBudgetHoldsTheMessage) {
  manifest.Limits.MaxTurnsPerHour = 2;
  Open();
  // Two turns in the last hour, the older 59 minutes ago.
  for (int i = 0; i < 2; i++) {
    // The records are 59 and 58 minutes old, so both count and the limit of 2 is reached. The
    // older one leaves the window in one minute.
    ASSERT_FALSE(st->j_->Add({.Seq = uint64_t(i + 1),
                              .MsgID = "old-" + std::to_string(i),
                              .State = std::string(journal::kStarted),
                              .At = clock.Now() - (59min - i * 1min)}));
  }
  // Handle stays in waitForBudget until a turn is free, so it runs on its own thread while the
  // test moves the clock.
  std::thread t([&] { Handle(Message(Payload())); });
  ASSERT_TRUE(testkit::Eventually([&] { return State() == "paused"; }));
  // A second record while the test's clock stands still shows that the wait is cut into pieces of
  // at most RateCheck. Without that, a hold would not notice a clock that moved.
  ASSERT_TRUE(testkit::Eventually([&] {
    return Records("max_turns_per_hour spent: holding the message").size() >= 2;
  }));
  EXPECT_THAT(Records("max_turns_per_hour spent: holding the message")[0],
              HasSubstr("seq=7 msg_id=m-1 delivered=1 turns=2 free_at="));
  EXPECT_TRUE(drv->Turns().empty());
  // The older turn is now 60 minutes and 1 second old and drops out. One turn is left in the
  // window, fewer than 2, so the message runs.
  clock.Advance(61s);
  // Joining first makes sure the turn is over before its results and the seat's state are read.
  t.join();
  ASSERT_EQ(drv->Turns().size(), 1u);
  EXPECT_EQ(State(), "idle");
  EXPECT_THAT(AckKinds(), ElementsAre("ack"));
}

TEST_F(Intake, BudgetFreesWithinTheHourAfterTheClockSteppedBack) {
  manifest.Limits.MaxTurnsPerHour = 1;
  Open();
  ASSERT_FALSE(st->j_->Add(
      {.Seq = 1, .MsgID = "old", .State = std::string(journal::kStarted)}));
  // The record was made before this step. Going by its own time, it would hold the message for
  // seven hours of the new clock.
  clock.Advance(-6h);
  std::thread t([&] { Handle(Message(Payload())); });
  ASSERT_TRUE(testkit::Eventually([&] { return State() == "paused"; }));
  // The turn's time lies 6 hours ahead: counted from now, it is out of the
  // window an hour later.
  clock.Advance(59min);
  ASSERT_TRUE(testkit::Eventually([&] {
    return Records("max_turns_per_hour spent: holding the message").size() >= 2;
  }));
  EXPECT_TRUE(drv->Turns().empty());
  // 59 and 2 minutes make 61 since the clock stepped back, just past the hour.
  clock.Advance(2min);
  t.join();
  EXPECT_EQ(drv->Turns().size(), 1u);
  EXPECT_THAT(AckKinds(), ElementsAre("ack"));
}

TEST_F(Intake, ShutdownDuringBudgetWaitHandsTheMessageBack) {
  manifest.Limits.MaxTurnsPerHour = 1;
  Open();
  ASSERT_FALSE(st->j_->Add(
      {.Seq = 1, .MsgID = "old", .State = std::string(journal::kStarted)}));
  std::thread t([&] { Handle(Message(Payload())); });
  // Waiting for the pause makes sure the shutdown meets the budget wait and not an earlier step.
  ASSERT_TRUE(testkit::Eventually([&] { return State() == "paused"; }));
  term();
  t.join();
  EXPECT_TRUE(drv->Turns().empty());
  // The nak goes out although the shutdown signal has fired, because settle detaches its context
  // from it.
  EXPECT_THAT(AckKinds(), ElementsAre("nak"));
  EXPECT_EQ(State(), "idle");
  // Nothing was journaled for the message, so its next delivery is treated as new.
  EXPECT_TRUE(Steps().empty());
}

TEST_F(Intake, LostAckIdDuringBudgetWaitSendsNothing) {
  manifest.Limits.MaxTurnsPerHour = 1;
  // Beats a millisecond apart bring the refused progress ack soon after the wait begins, and that
  // fires the heartbeat's lost signal. Other kinds of ack would succeed, so a nak sent by mistake
  // would show up below.
  opts.Heartbeat = 1ms;
  daemon->OnAck([](const AckCall& a) {
    return a.kind == "progress" ? Refused("ack", "no_message") : Error();
  });
  Open();
  ASSERT_FALSE(st->j_->Add(
      {.Seq = 1, .MsgID = "old", .State = std::string(journal::kStarted)}));
  // No second thread is needed, as the lost ack id ends the wait by itself.
  Handle(Message(Payload()));
  EXPECT_TRUE(drv->Turns().empty());
  // With its ack id gone the message can be neither acked nor handed back; the seat just lets go
  // of it and returns to idle.
  EXPECT_TRUE(AckKinds().empty());
  EXPECT_EQ(Records("the message's ack id was lost while it waited; it is "
                    "delivered again")
                .size(),
            1u);
  EXPECT_EQ(State(), "idle");
}

TEST_F(Intake, DrainingTheQueue) {
  Open();
  dc::Event ev = Message(Payload());
  work inbox;
  inbox.ev = ev;
  inbox.sess = sess;
  inbox.hb = st->startHeartbeat(wctx, ev, st->turnLog(ev));
  inbox.done = Signal();
  // The copy shares its state with the one in the queued work, so it shows when drop fires it. In
  // the pull loop that signal is what lets the next pull start.
  Signal done = *inbox.done;
  work local;
  local.local = localTurn{.id = "local-1", .thread = "t", .text = "x", .n = 1};
  ASSERT_TRUE(st->enqueue(Context(), inbox));
  // The prompt goes straight into the queue because it has no event to announce.
  ASSERT_TRUE(st->queue_.TrySend(local));

  // After a lost session: the message goes back, the prompt stays.
  st->drainQueue(false);
  EXPECT_THAT(AckKinds(), ElementsAre("nak"));
  EXPECT_TRUE(done.Fired());
  // What is left is the local prompt: it does not depend on the lost session and was put back
  // while the queue's lock was held.
  ASSERT_EQ(st->queue_.size(), 1u);
  // When the seat closes, nothing stays.
  st->drainQueue(true);
  EXPECT_EQ(st->queue_.size(), 0u);
  // Still one nak: a dropped prompt has no message to hand back, and its end is published on the
  // hub instead.
  EXPECT_THAT(AckKinds(), ElementsAre("nak"));
}

TEST_F(Intake, AFullQueueMakesThePullLoopWait) {
  Open();
  for (size_t i = 0; i < kQueueSize; i++) {
    work local;
    local.local = localTurn{.id = "local-" + std::to_string(i)};
    ASSERT_TRUE(st->queue_.TrySend(local));
  }
  dc::Event ev = Message(Payload());
  work inbox;
  inbox.ev = ev;
  bool queued = false;
  // enqueue blocks in Send while the queue is full, so it needs its own thread.
  std::thread t([&] { queued = st->enqueue(Context(), inbox); });
  ASSERT_TRUE(testkit::Eventually([&] {
    // Takes exactly one prompt, since Eventually stops at the first true. If the thread has not
    // reached the queue yet, it finds the free place later, and the counts below come out the
    // same.
    if (auto w = st->queue_.TryRecv()) return true;
    return false;
  }));
  t.join();
  EXPECT_TRUE(queued);
  // The message went in behind the prompts, not in place of one.
  size_t n = 0;
  bool last_is_inbox = false;
  while (auto w = st->queue_.TryRecv()) {
    n++;
    last_is_inbox = w->ev.has_value();
  }
  // One prompt left and the message came in, so the queue is as full as before.
  EXPECT_EQ(n, kQueueSize);
  EXPECT_TRUE(last_is_inbox);

  // Given up when its signal fires while it waits.
  for (size_t i = 0; i < kQueueSize; i++)
    ASSERT_TRUE(st->queue_.TrySend(work{}));
  // The context is cancelled before the call. The full queue turns TrySend down, and Send then
  // gives up at once, so enqueue returns false and the caller keeps the message to hand back.
  auto [c, cancel] = WithCancel(Context());
  cancel();
  EXPECT_FALSE(st->enqueue(c, inbox));
  // Empties the queue so that no blank work is left for the seat when the test ends.
  while (st->queue_.TryRecv()) {
  }
}

}  // namespace
}  // namespace truvel::supervisor::testing
