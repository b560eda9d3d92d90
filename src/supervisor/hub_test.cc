// The attach hub on one seat: fan-out, a client that falls behind,
// permission questions, attaching and binding, and local turns.
#include "supervisor/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "kit/wait.h"
#include "supervisor/testing/message_fixture.h"

namespace truvel::supervisor::testing {
namespace {

using ::testing::ElementsAre;

// Works on the seat directly, with no serve loop running: a prompted turn stays queued until a
// test calls RunNext, which lets a test look at the queue and choose when a turn begins.
class HubTest : public MessageTest {
 protected:
  // Reports a failed attach and returns null, since an ASSERT cannot be used in a function that
  // returns a value. `reply` receives the first answer, which is not among the subscription's
  // events.
  std::shared_ptr<control::Subscription> Attach(
      const std::string& thread = "", control::Event* reply = nullptr) {
    auto a = st->attach(thread, "");
    EXPECT_TRUE(a) << a.error().message();
    if (!a) return nullptr;
    if (reply) *reply = a->Reply;
    return a->Subscription;
  }
  // The next event of `s`, or an event of type "none" when none comes.
  static control::Event Next(control::Subscription& s) {
    // The limit keeps a missing event from hanging the test run. A closed and drained outbox gives
    // "none" as well, without using up the 20 seconds.
    auto [ctx, cancel] = WithTimeout(Context(), 20s);
    auto got = s.Events().Take(ctx);
    cancel();
    if (!got) return control::Event{.Type = "none"};
    return Decode(*got);
  }
  static control::Event Decode(const control::Line& l) {
    auto e = control::DecodeShared(l);
    EXPECT_TRUE(e) << *l;
    // A type of its own makes the caller's comparison fail instead of reading an empty result.
    return e ? *e : control::Event{.Type = "undecodable"};
  }
  // Prompts through `s`; the "turn.queued" reply is taken from its events,
  // where the seat puts it (the server is given nothing to write).
  static truvel::Result<control::Event> Prompt(control::Subscription& s,
                                               const std::string& text) {
    // A refused prompt returns here and takes no event, so whatever is on the outbox stays there
    // for the test.
    if (Error err = s.Prompt(text)) return Fail(err);
    return Next(s);
  }
  // `e` as its JSON line without its time, to compare whole events.
  static std::string Line(control::Event e) {
    e.At = {};
    return EncodeLine(e);
  }
  // Gives the seat its session, as the session loop does.
  void Connect() {
    // Until this is done, replies give the session as "closed".
    std::lock_guard<std::mutex> l(st->mu_);
    st->sess_ = sess;
  }
  // Runs the next queued work item as the serve loop does.
  void RunNext() {
    // Does not wait: an empty queue fails the test at once.
    auto w = st->queue_.TryRecv();
    ASSERT_TRUE(w);
    // The turn runs on the calling thread, so its events are on the outboxes by the time this
    // returns.
    st->do_(shutdown, wctx, *w);
  }
  // The second option has no name, so that the encoded question can show how an absent name is
  // written.
  static drivers::Permission Question() {
    return drivers::Permission{
        .Tool = "Write file",
        .ToolKind = "edit",
        .Input = R"({"path":"a.txt"})",
        .Options = {{.ID = "yes", .Name = "Allow", .Kind = "allow_once"},
                    {.ID = "no", .Kind = "reject_once"}}};
  }
};

TEST_F(HubTest, EveryClientGetsEveryEventInOrderStamped) {
  Open();
  // A fixed clock makes the stamp an exact value to compare with.
  clock.Set(FromUnix(1767225700));
  auto a = Attach("one");
  auto b = Attach("two");
  ASSERT_EQ(st->hub_.attached(), 2u);
  st->setState(kBusy, 0);
  st->hub_.publish(hubEvent{.Type = "chunk", .Text = "hel"});
  // Carries a time of its own, unlike the one before it, so both branches of the stamping are
  // covered.
  st->hub_.publish(hubEvent{.Type = "chunk", .At = FromUnix(5), .Text = "lo"});
  for (auto* s : {a.get(), b.get()}) {
    // The declarators are evaluated from left to right, so e1, e2 and e3 follow the order of the
    // outbox.
    control::Event e1 = Next(*s), e2 = Next(*s), e3 = Next(*s);
    EXPECT_EQ(e1.Type, "state");
    EXPECT_EQ(e1.State, "busy");
    EXPECT_EQ(e2.Text, "hel");
    EXPECT_EQ(e3.Text, "lo");
    for (auto& e : {e1, e2}) {
      EXPECT_EQ(e.Seat, "ops");
      EXPECT_EQ(e.At, FromUnix(1767225700));
    }
    EXPECT_EQ(e3.At, FromUnix(5));  // a time of its own is kept
  }
}

TEST_F(HubTest, AClientThatFallsBehindIsDetachedAndTheOthersKeepEverything) {
  Open();
  auto slow = Attach();
  auto fast = Attach();
  std::vector<std::string> got;
  // Only this thread touches `got` until the join, so it needs no lock. It stops at the 5000th
  // event, or earlier if its outbox is closed.
  std::thread reader([&] {
    for (;;) {
      auto e = fast->Events().Take(Context());
      if (!e) return;
      got.push_back(Decode(*e).Text);
      if (got.size() == 5000) return;
    }
  });
  // In batches the fast reader keeps up with, however slow the machine.
  for (int i = 0; i < 5000; i++) {
    st->hub_.publish(hubEvent{.Type = "chunk", .Text = std::to_string(i)});
    // Waits at 999, 1999 and so on until the fast outbox is empty. Its backlog therefore stays
    // within 1000 lines, well under the 4096 at which the slow client, which reads nothing, is
    // detached.
    if (i % 1000 == 999) {
      ASSERT_TRUE(
          testkit::Eventually([&] { return fast->Events().lines() == 0; }));
    }
  }
  reader.join();
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "4999");
  EXPECT_EQ(st->hub_.attached(), 1u);

  // What was queued before the detachment can still be read from the closed outbox.
  control::Outbox q = slow->Events();
  EXPECT_TRUE(q.Closed());
  // 4096 events filled the outbox, and the spare slot holds the last error. The event with text
  // "4096" was the one that found no room.
  ASSERT_EQ(q.lines(), 4097u);
  for (int i = 0; i < 4096; i++) {
    // The slow client loses nothing from the middle: it has 0 to 4095 without a gap, then the
    // error.
    ASSERT_EQ(Decode(*q.TryTake()).Text, std::to_string(i));
  }
  control::Event last = Decode(*q.TryTake());
  EXPECT_EQ(last.Type, "error");
  EXPECT_TRUE(last.Fatal);
  EXPECT_EQ(last.Seat, "ops");
  EXPECT_EQ(last.Error,
            "this client fell too far behind the seat's events: detached (the "
            "seat runs on)");
  slow->Close();  // the server's own close afterwards is harmless
  EXPECT_EQ(st->hub_.attached(), 1u);
}

TEST_F(HubTest, AnEventIsEncodedOnceAndAClientFarBehindInBytesIsDetached) {
  Open();
  auto slow = Attach();
  auto fast = Attach();
  st->hub_.publish(hubEvent{.Type = "chunk", .Text = "x"});
  // Taking the line from both also leaves the two outboxes empty before the byte count begins.
  auto one = slow->Events().TryTake(), two = fast->Events().TryTake();
  ASSERT_TRUE(one && two);
  // Compares addresses, not text: equal contents in two separate copies would fail.
  EXPECT_EQ(one->get(), two->get());  // one line, shared

  // Big events: few of them, far fewer than the lines a client may hold,
  // fill the slow client's bytes.
  const std::string big(900'000, 'x');
  int sent = 0;
  // The bound of 100 ends the loop even if the slow client is never detached; the count check
  // below then fails.
  while (st->hub_.attached() == 2 && sent < 100) {
    st->hub_.publish(hubEvent{.Type = "turn.started", .Text = big});
    sent++;
    // Emptied after every publish, so that bytes pile up at the slow client alone.
    while (fast->Events().TryTake()) {
    }
  }
  EXPECT_EQ(st->hub_.attached(), 1u);
  // The text plus about 100 bytes for the other fields makes one line. The division gives how many
  // lines fit, and the one after them detaches the client: if three fit, `sent` is 4.
  EXPECT_EQ(sent, int(control::kOutboxBytes / (big.size() + 100)) + 1);
  control::Outbox q = slow->Events();
  EXPECT_TRUE(q.Closed());
  // The last error goes in although the bytes are used up, hence the 1000 on top of the limit.
  EXPECT_LE(q.bytes(), control::kOutboxBytes + 1000);
  control::Event last;
  while (auto l = q.TryTake()) last = Decode(*l);
  EXPECT_EQ(last.Error, kFellBehind);
  EXPECT_TRUE(last.Fatal);
}

TEST_F(HubTest, APermissionIsAskedAndAnsweredFromAClient) {
  Open();
  auto a = Attach("t");
  auto ask = st->permit("local-3", "t");
  std::pair<std::string, bool> answer;
  // The call blocks until the question is answered, so it needs a thread of its own.
  std::thread turn([&] { answer = ask(Context(), Question()); });
  // Having the event means that the question is registered, so the Permit calls below cannot come
  // too early.
  control::Event q = Next(*a);
  EXPECT_EQ(
      Line(q),
      Line({.Type = "permission",
            .Seat = "ops",
            .Thread = "t",
            .Turn = "local-3",
            .Tool = "Write file",
            .ToolKind = "edit",
            .Input = R"({"path":"a.txt"})",
            .ID = "perm-1",
            .Options = {{.ID = "yes", .Name = "Allow", .Kind = "allow_once"},
                        {.ID = "no", .Kind = "reject_once"}}}));
  // Looks at the JSON text itself: the options keep their order, and the one without a name has no
  // "name" key.
  EXPECT_NE(
      EncodeLine(q).find(
          R"("options":[{"id":"yes","name":"Allow","kind":"allow_once"},{"id":"no","kind":"reject_once"}])"),
      std::string::npos)
      << EncodeLine(q);
  // A refused empty option does not use up the question: the next call still answers it.
  EXPECT_EQ(a->Permit("perm-1", "").message(), "permit: an option is required");
  EXPECT_FALSE(a->Permit("perm-1", "yes"));
  turn.join();
  EXPECT_EQ(answer, std::make_pair(std::string("yes"), true));
  // The first answer took the question out, so a second one is refused even with a different
  // option.
  EXPECT_EQ(a->Permit("perm-1", "no").message(),
            "permit: no permission \"perm-1\" is waiting (answered already, "
            "or its turn ended)");
  EXPECT_EQ(Records("a gated permission is put to the attached clients").size(),
            1u);
  EXPECT_NE(Attrs("a gated permission is put to the attached clients")
                .find("turn=local-3 tool=\"Write file\" id=perm-1"),
            std::string::npos);
}

TEST_F(HubTest, AnUnansweredPermissionEndsWithNobodyOrWithItsTurn) {
  Open();
  auto ask = st->permit("m-1", "");
  // Nobody attached: at once, and no id is spent.
  EXPECT_EQ(ask(Context(), Question()), std::make_pair(std::string(), false));

  // The turn ends while the question waits.
  auto a = Attach();
  auto [tctx, tcancel] = WithCancel(Context());
  // Starts as the opposite of what is expected, so that a pass can only come from the value the
  // call returned.
  std::pair<std::string, bool> got{"x", true};
  std::thread turn([&, tctx = tctx] { got = ask(tctx, Question()); });
  // Still number 1: the question asked with nobody attached took no id.
  EXPECT_EQ(Next(*a).ID, "perm-1");
  tcancel();
  turn.join();
  EXPECT_FALSE(got.second);
  // A true Error is a failure: the id is unknown once the waiting call has returned.
  EXPECT_TRUE(a->Permit("perm-1", "yes"));  // forgotten with its turn

  // The last client leaves while the question waits.
  got = {"x", true};
  // This context is never cancelled, so only the client's leaving can end the wait.
  std::thread turn2([&] { got = ask(Context(), Question()); });
  EXPECT_EQ(Next(*a).ID, "perm-2");
  a->Close();
  turn2.join();
  EXPECT_FALSE(got.second);
}

TEST_F(HubTest, AttachingChecksTheThreadAndBindsAResume) {
  Open();
  struct Case {
    // The first thread has 129 characters, one more than allowed; the others break the rule on the
    // leading "-" and on the characters of a resume id.
    std::string thread, resume, err;
  } cases[] = {
      {std::string(129, 'a'), "",
       "thread \"" + std::string(129, 'a') +
           "\": letters, digits and . _ : -, at most 128, not starting with -"},
      {"-x", "",
       "thread \"-x\": letters, digits and . _ : -, at most 128, not "
       "starting with -"},
      {"t", "a/b",
       "resume \"a/b\": letters, digits and . _ : -, at most 128, "
       "not starting with -"},
  };
  for (const auto& c : cases) {
    auto a = st->attach(c.thread, c.resume);
    ASSERT_FALSE(a) << c.thread;
    EXPECT_EQ(a.error().message(), c.err);
  }
  control::Event reply;
  ASSERT_TRUE(Attach("", &reply));
  EXPECT_EQ(reply.Type, "attached");
  // An attachment that names no thread gets the thread "local".
  EXPECT_EQ(reply.Thread, "local");
  EXPECT_EQ(reply.Driver, "exec");
  EXPECT_EQ(reply.State, "idle");
  EXPECT_EQ(reply.Session, "closed");
  EXPECT_EQ(reply.ResumeID, "");

  Connect();
  auto b = st->attach("t", "sess-9");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Reply.ResumeID, "sess-9");
  EXPECT_EQ(b->Reply.Session, "open");
  // Attaching with a resume id records it at once, before any turn has run.
  EXPECT_EQ(st->j_->ResumeID("t"), "sess-9");
  EXPECT_EQ(
      Records("an attached client bound a thread to a driver session").size(),
      1u);
}

TEST_F(HubTest, BindingChecksWhatItRecords) {
  Open();
  struct Case {
    control::Binding b;
    // The refused values sit next to their limits: an archive of 7 characters where 8 are needed,
    // a sequence of -1, and 2^62 + 1 where 2^62 is the highest. The largest int64_t is tried as
    // well.
    std::string err;  // empty: bound
  } cases[] = {
      {{.Thread = ""},
       "thread \"\": letters, digits and . _ : -, at most 128, "
       "not starting with -"},
      {{.Thread = "t", .Resume = "-r"},
       "resume \"-r\": letters, digits and . _ : -, at most 128, not starting "
       "with -"},
      {{.Thread = "t", .Archive = "abcdefg"},
       "archive \"abcdefg\": 8 to 128 of letters, digits, _ and -"},
      {{.Thread = "t", .Archive = "abcdefgh", .ArchiveSeq = -1},
       "archive_seq: not negative"},
      {{.Thread = "t",
        .Archive = "abcdefgh",
        .ArchiveSeq = std::numeric_limits<int64_t>::max()},
       "archive_seq 9223372036854775807: at most 4611686018427387904 (the "
       "thread's next turns are numbered from it)"},
      {{.Thread = "t", .Archive = "abcdefgh", .ArchiveSeq = (1LL << 62) + 1},
       "archive_seq 4611686018427387905: at most 4611686018427387904 (the "
       "thread's next turns are numbered from it)"},
      {{.Thread = "t", .Resume = "r1", .Archive = "abcdefgh", .ArchiveSeq = 4},
       ""},
  };
  for (const auto& c : cases) {
    auto r = st->bind(c.b);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Type, "bound");
    EXPECT_EQ(r->Seat, "ops");
    EXPECT_EQ(r->Thread, "t");
    EXPECT_EQ(r->ResumeID, "r1");
  }
  EXPECT_EQ(st->j_->ArchiveOf("t"), (journal::Archive{"abcdefgh", 4}));
  EXPECT_EQ(Attrs("a thread bound to a driver session"),
            " seat=ops thread=t resume_id=r1 archive=abcdefgh");
  // The highest allowed is taken as it is.
  ASSERT_TRUE(st->bind(
      {.Thread = "t2", .Archive = "abcdefgh", .ArchiveSeq = 1LL << 62}));
  // 2^62 itself is accepted, which leaves 2^62 - 1 further numbers before an int64_t overflows.
  EXPECT_EQ(st->j_->ArchiveOf("t2"), (journal::Archive{"abcdefgh", 1LL << 62}));
}

TEST_F(HubTest, ALocalTurnRunsThroughTheDriverAndTellsTheClients) {
  Open();
  Connect();
  (void)st->j_->Bind("t", "sess-1", "", 0);
  auto a = Attach("t");
  drv->Push({.result = drivers::Result{
                 .Kind = "done", .Text = "hi back", .ResumeID = "sess-2"}});
  // The blanks around the text matter: they are expected unchanged in the turn.started event, in
  // the raw payload and in the inbox text.
  auto q = Prompt(*a, "  hi  ");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(Line(*q), Line({.Type = "turn.queued",
                            .Seat = "ops",
                            .Thread = "t",
                            .Turn = "local-1",
                            .Position = 0,
                            .Session = "open",
                            .Re = "prompt"}));
  // Text made of white space alone counts as no text.
  EXPECT_EQ(Prompt(*a, " \n").error().message(), "prompt: no text");

  // Set after the prompt and before the run: the message id expected below carries this time, so
  // it is made when the turn runs and not when it is queued.
  clock.Set(FromUnixNano(1767225600123456789));
  RunNext();

  std::vector<std::string> seen;
  // Four events are there without waiting, since RunNext has finished the turn. Next would give
  // "none" for a missing one, and the comparison would fail.
  for (int i = 0; i < 4; i++) seen.push_back(Line(Next(*a)));
  // An event of this turn: local-1 of thread t.
  auto of_turn = [](std::string type, std::string text, std::string kind,
                    std::string resume) {
    return Line({.Type = std::move(type),
                 .Seat = "ops",
                 .Thread = "t",
                 .Turn = "local-1",
                 .Source = "local",
                 .Text = std::move(text),
                 .Kind = std::move(kind),
                 .ResumeID = std::move(resume)});
  };
  // The start names the session the turn resumes, sess-1, and the finish names the one the driver
  // gave back, sess-2.
  EXPECT_THAT(
      seen,
      ElementsAre(Line({.Type = "state", .Seat = "ops", .State = "busy"}),
                  of_turn("turn.started", "  hi  ", "", "sess-1"),
                  of_turn("turn.finished", "hi back", "done", "sess-2"),
                  Line({.Type = "state", .Seat = "ops", .State = "idle"})));

  ASSERT_EQ(drv->Turns().size(), 1u);
  const drivers::Turn t = drv->Turns()[0];
  // The time in nanoseconds is followed by the turn's number, the same 1 as in "local-1".
  const std::string id = "local-1767225600123456789-1";
  EXPECT_EQ(t.MsgID, id);
  // No stream message is behind a local turn: its Seq is 0 and it counts as delivered once.
  EXPECT_EQ(t.Seq, 0u);
  EXPECT_EQ(t.Delivered, 1u);
  EXPECT_EQ(t.ResumeID, "sess-1");
  EXPECT_EQ(t.Name, "truvel-seat-ops-" + id);
  EXPECT_EQ(t.Marker, "ops/" + id);
  EXPECT_EQ(
      t.Raw,
      R"({"tenant":"acme","env":"dev","seat":"ops","threadId":"t","text":"  hi  "})");
  EXPECT_EQ(t.Inbox.Text, "  hi  ");
  EXPECT_EQ(t.Session.Seat, "ops");
  EXPECT_EQ(Steps(id), std::vector<std::string>{"local/done"});
  // The driver's new id has replaced the bound one, so the thread's next turn resumes sess-2.
  EXPECT_EQ(st->j_->ResumeID("t"), "sess-2");
  EXPECT_EQ(Answers().size(), 0u);  // never to the network
  EXPECT_NE(Attrs("local turn starting").find("turn=local-1 thread=t"),
            std::string::npos);
  EXPECT_NE(Attrs("local turn finished").find("kind=done"), std::string::npos);
}

TEST_F(HubTest, AFailedLocalTurnIsReportedOnceAndATimeoutIsNamed) {
  manifest.Limits.TurnTimeout = 20ms;
  Open();
  Connect();
  auto a = Attach();
  // The scripted turn does not end by itself, so the 20 ms limit has to stop it.
  drv->Push({.hang = true});
  ASSERT_TRUE(Prompt(*a, "slow"));
  RunNext();
  control::Event fin;
  // Skips the events that come before the finish, such as turn.started, and gives up after four.
  for (int i = 0; i < 4 && fin.Type != "turn.finished"; i++) fin = Next(*a);
  ASSERT_EQ(fin.Type, "turn.finished");
  EXPECT_EQ(fin.Error,
            "turn_timeout (20ms) passed: worker stopped: turn_timeout passed");
  EXPECT_EQ(fin.Kind, "");
  EXPECT_EQ(Records("local turn failed").size(), 1u);
  EXPECT_EQ(st->queue_.size(), 0u);  // never retried
  // The turn came from a prompt and not from a delivery, so there is nothing to ack.
  EXPECT_EQ(AckKinds().size(), 0u);
}

TEST_F(HubTest, BindingWhileATurnRunsNeitherWaitsNorDisturbsIt) {
  Open();
  Connect();
  auto a = Attach("t");
  Signal gate;
  drv->Push({.result = drivers::Result{.Kind = "done", .ResumeID = "after"},
             .gate = gate});
  ASSERT_TRUE(Prompt(*a, "go"));
  std::thread loop([&] { RunNext(); });
  // Waits until the driver has the turn; otherwise the bind could come before the turn reads its
  // resume id.
  ASSERT_TRUE(testkit::Eventually([&] { return drv->Running(); }));
  // The gate is fired only further down, so a bind that waited for the turn would hang here.
  auto b = st->bind({.Thread = "t", .Resume = "bound"});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->ResumeID, "bound");
  EXPECT_TRUE(drv->Running());
  gate.Fire();
  loop.join();
  EXPECT_EQ(drv->Turns()[0].ResumeID, "");  // read when the turn began
  // The turn's result is recorded after the bind and replaces "bound".
  EXPECT_EQ(st->j_->ResumeID("t"), "after");
}

TEST_F(HubTest, AFullQueueRefusesAPromptWhichStillSpendsItsNumber) {
  Open();
  auto a = Attach();
  // Nothing takes work off the queue here, so the prompts get positions 0 to 63 and numbers 1 to
  // 64.
  for (int i = 0; i < 64; i++) {
    auto q = Prompt(*a, "p");
    ASSERT_TRUE(q) << i;
    EXPECT_EQ(Line(*q),
              Line({.Type = "turn.queued",
                    .Seat = "ops",
                    .Thread = "local",
                    .Turn = "local-" + std::to_string(i + 1),
                    .Text = "the seat has no session open (the daemon is "
                            "offline or restarting): the turn runs once it "
                            "has",
                    .Position = i,
                    .Session = "closed",
                    .Re = "prompt"}));
  }
  EXPECT_EQ(Prompt(*a, "p").error().message(),
            "seat ops has 64 turns queued: try again once some ran");
  (void)st->queue_.TryRecv();
  // The refused prompt was number 65, so the first one accepted after a place came free is 66.
  EXPECT_EQ(Prompt(*a, "p")->Turn, "local-66");
}

TEST_F(HubTest, AClosingSeatEndsQueuedTurnsThenDetachesEveryone) {
  Open();
  auto a = Attach("t");
  ASSERT_TRUE(Prompt(*a, "never"));
  st->close();
  // The queued turn is reported first, as the outbox takes nothing more after the fatal error that
  // follows.
  EXPECT_EQ(Line(Next(*a)),
            Line({.Type = "turn.finished",
                  .Seat = "ops",
                  .Thread = "t",
                  .Turn = "local-1",
                  .Source = "local",
                  .Error = "the seat closed before the turn ran"}));
  EXPECT_EQ(Line(Next(*a)), Line({.Type = "error",
                                  .Seat = "ops",
                                  .Error = "the seat closed",
                                  .Fatal = true}));
  // The outbox is closed and drained, so this does not wait for the time limit.
  EXPECT_EQ(Next(*a).Type, "none");  // closed
  auto late = st->attach("t", "");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "seat ops is closing");
  // Nothing is queued after the close: the pull loop hands the message
  // back.
  EXPECT_FALSE(st->enqueue(Context(), work{.ev = Message(Payload())}));
  // The attachment `a` outlives the seat here. That is allowed because its destructor does not use
  // the hub; a call on it would.
  st.reset();
}

TEST_F(HubTest, AnInboxMessageIsAnnouncedToAttachedClients) {
  Open();
  dc::Event ev = Message(Payload(R"(,"threadId":"th","resumeId":"r")"));
  // The first event read further down belongs to the second announcement, which shows that nothing
  // was kept for later clients.
  st->announce(ev);  // nobody attached: nothing to do
  auto a = Attach();
  // One character over the 2000 that are kept, so the announced text is cut and ends in an
  // ellipsis.
  std::string long_text(2001, 'x');
  ev = Message(
      R"({"tenant":"acme","env":"dev","seat":"ops","threadId":"th","resumeId":"r","text":")" +
      long_text + "\"}");
  ev.Sender->Verified = false;
  st->announce(ev);
  EXPECT_EQ(Line(Next(*a)),
            Line({.Type = "nats.inbox",
                  .Seat = "ops",
                  .Thread = "th",
                  .MsgID = "m-1",
                  .Sender = "spiffe://acme/user/bob (unverified)",
                  .Text = std::string(2000, 'x') + "…",
                  .ResumeID = "r"}));

  // With a payload that does not parse and no sender, only the seat and the message id are left to
  // announce.
  ev = Message("not json");
  ev.Sender.reset();
  st->announce(ev);
  EXPECT_EQ(Line(Next(*a)),
            Line({.Type = "nats.inbox", .Seat = "ops", .MsgID = "m-1"}));
}

}  // namespace
}  // namespace truvel::supervisor::testing
