// The bytes of the kept and published answers, and the ids they go out
// under: peers read these, so they are checked byte for byte.
#include "supervisor/answer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "kit/wait.h"
#include "supervisor/testing/message_fixture.h"

namespace truvel::supervisor {
namespace {

TEST(AnswerRecords, FinishedBytes) {
  finished full{.Kind = "blocked",
                .Text = "a <b> & c",
                .Reason = "limit",
                .Limit = "turn_timeout",
                .Path = "/w/p",
                .Artifacts = {"/w/a", "/w/b"},
                .EnvID = "e1",
                .ThreadID = "t1",
                .URL = "https://x/y"};
  EXPECT_EQ(full.Encode(),
            R"({"kind":"blocked","text":"a \u003cb\u003e \u0026 c",)"
            R"("reason":"limit","limit":"turn_timeout","path":"/w/p",)"
            R"("artifacts":["/w/a","/w/b"],"envId":"e1","threadId":"t1",)"
            R"("url":"https://x/y"})");
  // "kind" is written even when empty; the other keys vanish.
  EXPECT_EQ(finished{}.Encode(), R"({"kind":""})");
  EXPECT_EQ(finished{.Kind = "done"}.Encode(), R"({"kind":"done"})");

  // All nine fields are filled, so one forgotten in either ToJson or Decode would break the
  // equality.
  auto back = finished::Decode(full.Encode());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, full);
}

TEST(AnswerRecords, FinishedDecodingIsLenient) {
  auto f = finished::Decode(
      R"({"KIND":"done","Text":"hi","extra":{"x":[1]},"artifacts":null})");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // The unknown "extra" is skipped, and a null list reads as an empty one rather than as an error.
  EXPECT_EQ(*f, (finished{.Kind = "done", .Text = "hi"}));

  // In turn: no text, an array instead of an object, no JSON, a number for a string, trailing text
  // after a complete object, and a string where a list belongs.
  for (const char* bad : {"", "[]", "not json", R"({"kind":1})",
                          R"({"kind":"done"} x)", R"({"artifacts":"a"})"}) {
    EXPECT_FALSE(finished::Decode(bad).has_value()) << bad;
  }
}

// The ids and the url come before the text here, unlike in the kept form, so the two layouts are
// checked separately.
TEST(AnswerRecords, OutEventBytes) {
  outEvent main{.Tenant = "acme",
                .Env = "prod",
                .Seat = "ops",
                .EnvID = "e1",
                .ThreadID = "t1",
                .URL = "u",
                .Text = "answer",
                .InReplyTo = "m-1",
                .Reason = "sender",
                .Limit = "memory_max"};
  EXPECT_EQ(DumpCompact(main.ToJson()),
            R"({"tenant":"acme","env":"prod","seat":"ops","envId":"e1",)"
            R"("threadId":"t1","url":"u","text":"answer","in_reply_to":"m-1",)"
            R"("reason":"sender","limit":"memory_max"})");
  // An empty tenant is still written, while the empty envId, threadId, url and text leave no key.
  outEvent art{.Tenant = "",
               .Env = "prod",
               .Seat = "ops",
               .InReplyTo = "m-1",
               .Path = "/w/a"};
  EXPECT_EQ(DumpCompact(art.ToJson()),
            R"({"tenant":"","env":"prod","seat":"ops","in_reply_to":"m-1",)"
            R"("path":"/w/a"})");
}

// A dot inside the inbox id passes through untouched, and the artifact number has no padding.
TEST(AnswerRecords, MessageIds) {
  EXPECT_EQ(answerMsgID("SEATS.42", "done"), "SEATS.42.done");
  EXPECT_EQ(answerMsgID("abc", "blocked"), "abc.blocked");
  EXPECT_EQ(artifactMsgID("abc", 1), "abc.artifact.1");
  EXPECT_EQ(artifactMsgID("abc", 12), "abc.artifact.12");
}

// Exactly 2000 bytes stay whole. From 5000 the first 2000 remain and the ellipsis is added on top,
// so the result is longer than 2000.
TEST(AnswerRecords, ClipErr) {
  EXPECT_EQ(clipErr("short"), "short");
  EXPECT_EQ(clipErr(std::string(2000, 'x')), std::string(2000, 'x'));
  EXPECT_EQ(clipErr(std::string(5000, 'x')), std::string(2000, 'x') + "\u2026");
}

}  // namespace
}  // namespace truvel::supervisor

// ---- publishing and acknowledging, against the fake daemon ----

namespace truvel::supervisor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Publishing = MessageTest;

// One path and two artifacts give three file events and then the main one. Each file event carries
// a path and no text, the main event a text and no path.
TEST_F(Publishing, ArtifactsGoFirstPathLeading) {
  Open();
  drv->Push({.result = drivers::Result{.Kind = "done",
                                       .Text = "see files",
                                       .Path = "/w/p",
                                       .Artifacts = {"/w/a", "/w/b"}}});
  Handle(Message(Payload()));
  const std::string common = R"({"tenant":"acme","env":"dev","seat":"ops",)";
  EXPECT_THAT(Answers(),
              ElementsAre("seats.dev.ops.artifact m-1.artifact.1 " + common +
                              R"("in_reply_to":"m-1","path":"/w/p"})",
                          "seats.dev.ops.artifact m-1.artifact.2 " + common +
                              R"("in_reply_to":"m-1","path":"/w/a"})",
                          "seats.dev.ops.artifact m-1.artifact.3 " + common +
                              R"("in_reply_to":"m-1","path":"/w/b"})",
                          "seats.dev.ops.done m-1.done " + common +
                              R"("text":"see files","in_reply_to":"m-1"})"));
  // A single ack covers the message, however many events its answer took.
  EXPECT_THAT(AckKinds(), ElementsAre("ack"));
}

TEST_F(Publishing, FailedArtifactStopsEverything) {
  Open();
  drv->Push({.result = drivers::Result{
                 .Kind = "done", .Text = "x", .Artifacts = {"/w/a", "/w/b"}}});
  // Only the second file fails, with an error that is neither "denied" nor "no_seat", so it uses
  // up all its attempts.
  daemon->OnPublish([](const dc::PublishRequest& r) -> Result<dc::Published> {
    if (r.Header.at("Nats-Msg-Id")[0] == "m-1.artifact.2") {
      return Fail(Error::New("daemon publish: unexpected EOF"));
    }
    return dc::Published{.Subject = r.Subject, .Stream = "SEATS", .Seq = 1};
  });
  Handle(Message(Payload()));
  auto sent = Answers();
  // 1 + 6 = 7: the main answer is not among them, because finish returns at the failed file.
  ASSERT_EQ(sent.size(), 7u);  // the first artifact, six tries of the second
  EXPECT_THAT(sent[0], HasSubstr("m-1.artifact.1"));
  for (size_t i = 1; i < 7; i++)
    EXPECT_THAT(sent[i], HasSubstr("m-1.artifact.2"));
  // One fewer than the tries, since the sixth failure returns instead of pausing.
  EXPECT_EQ(Records("publish failed: retrying").size(), 5u);
  EXPECT_THAT(Attrs("artifact not published: the message stays unacked and "
                    "comes back"),
              HasSubstr("err=\"daemon publish: unexpected EOF\""));
  EXPECT_TRUE(AckKinds().empty());
  // The journal stops at the kept answer, without a published record, so a redelivery can publish
  // that answer again.
  EXPECT_THAT(Steps(), ElementsAre("started", "finished/done"));
}

// Either refusal must end the publication after one attempt, with no retry warning and no ack.
TEST_F(Publishing, RefusedPublicationIsNotRetried) {
  for (const char* code : {"denied", "no_seat"}) {
    SCOPED_TRACE(code);
    TearDownSeat();
    // Both rounds handle the same message id, so records left by the first would change how the
    // second is handled. The daemon and the logs are replaced for the same reason: the counts
    // below are per round.
    std::filesystem::remove(dir + "/ops.jsonl");
    daemon = std::make_shared<FakeDaemon>();
    opts.Daemon = daemon;
    logs.clear();
    Open();
    std::string c = code;
    daemon->OnPublish([c](const dc::PublishRequest&) -> Result<dc::Published> {
      return Fail(Refused("publish", c));
    });
    Handle(Message(Payload()));
    EXPECT_EQ(Answers().size(), 1u);
    EXPECT_TRUE(Records("publish failed: retrying").empty());
    EXPECT_EQ(Records("done not published: the message stays unacked and "
                      "comes back")
                  .size(),
              1u);
    EXPECT_TRUE(AckKinds().empty());
  }
}

TEST_F(Publishing, AnswersGoOutUnderAnOpenSeatSessionOnly) {
  Open();
  // The session the message came under has ended, and the first open of
  // the next one is refused: the answer waits for it.
  daemon->EndSessions();
  // The message must be handled only after its session is seen as ended; otherwise answerSession
  // would still return that session and no reopen would take place.
  ASSERT_TRUE(testkit::Eventually([&] { return sess->Done().Fired(); }));
  daemon->FailOpens({Refused("open", "unavailable")});
  Handle(Message(Payload(), 1, "m-1"));
  EXPECT_EQ(Records("the seat session is gone: the answer waits for the next "
                    "one")
                .size(),
            1u);
  // One open by the setup, one refused, and one that succeeds and carries the answer.
  EXPECT_EQ(daemon->OpenRequests().size(), 3u);
  EXPECT_THAT(Steps("m-1"), ElementsAre("started", "finished/done",
                                        "published/done", "acked"));

  // A session that ends during a retry's pause is reopened for the next
  // attempt at once (the pause is long).
  opts.BackoffMin = std::chrono::seconds(20);
  opts.BackoffMax = std::chrono::seconds(20);
  TearDownSeat();
  Open();
  // Counted after the setup's own open, so the one extra open expected below can only come from
  // the retry.
  const size_t opens = daemon->OpenRequests().size();
  // A plain pointer, because a shared one captured in the daemon's own callback would make the
  // daemon own itself and never be freed.
  auto d = daemon.get();
  int calls = 0;
  daemon->OnPublish(
      [d, &calls](const dc::PublishRequest&) -> Result<dc::Published> {
        // The first call ends the sessions and fails with a retryable code, so the pause that
        // follows finds the session closed. The second call succeeds.
        if (++calls > 1) return dc::Published{.Subject = "s", .Seq = 1};
        d->EndSessions();
        return Fail(Refused("publish", "unavailable"));
      });
  Handle(Message(Payload(), 1, "m-2"));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(daemon->OpenRequests().size(), opens + 1);
  EXPECT_THAT(Steps("m-2"), ElementsAre("started", "finished/done",
                                        "published/done", "acked"));
}

// The answer is already published when the ack fails, so only the acknowledgement is left to
// repeat.
TEST_F(Publishing, FailedAcknowledgements) {
  Open();
  daemon->OnAck([](const AckCall&) { return Refused("ack", "no_message"); });
  Handle(Message(Payload(), 1, "a-1"));
  EXPECT_EQ(Records("the ack id is gone (AckWait passed or the daemon "
                    "restarted): the redelivery will be acked")
                .size(),
            1u);
  // No "acked" step is written after a refused ack. The last state stays published, which is why
  // the log promises that the redelivery will be acked.
  EXPECT_THAT(Steps("a-1"),
              ElementsAre("started", "finished/done", "published/done"));

  // A code other than "no_message" takes the warning branch, which also carries the error itself.
  daemon->OnAck([](const AckCall&) { return Refused("ack", "unavailable"); });
  Handle(Message(Payload(), 1, "a-2"));
  EXPECT_THAT(Attrs("ack failed: the redelivery will be acked"),
              HasSubstr("err=\"daemon ack: no (unavailable)\""));

  // The redelivery is acknowledged without a turn.
  daemon->OnAck({});
  Handle(Message(Payload(), 2, "a-1"));
  // The two turns are the first deliveries of a-1 and a-2; the redelivery adds none.
  EXPECT_EQ(drv->Turns().size(), 2u);
  // The successful ack now adds the step that was missing after the first delivery.
  EXPECT_EQ(Steps("a-1").back(), "acked");
}

}  // namespace
}  // namespace truvel::supervisor::testing
