// The in-progress beats of a held message.
#include <gtest/gtest.h>

#include <string>

#include "kit/wait.h"
#include "supervisor/testing/message_fixture.h"

namespace truvel::supervisor::testing {
namespace {

using Heartbeats = MessageTest;

// Matches both the kind and the ack id, so the final ack of a delivery or a beat for another one
// does not enter the count.
size_t Progress(const FakeDaemon& d, const std::string& id) {
  size_t n = 0;
  for (const auto& a : d.Acks()) n += a.kind == "progress" && a.id == id;
  return n;
}

TEST_F(Heartbeats, BeatUntilStopped) {
  opts.Heartbeat = std::chrono::milliseconds(1);
  Open();
  dc::Event ev = Message(Payload());
  auto hb = st->startHeartbeat(wctx, ev, st->turnLog(ev));
  // Three beats show that the beat repeats; one alone could be a single send at the start.
  ASSERT_TRUE(
      testkit::Eventually([&] { return Progress(*daemon, ev.AckID) >= 3; }));
  hb->stop();
  // Read only after stop() has returned, so a beat sent later than this raises the second count
  // and fails the comparison.
  size_t after = Progress(*daemon, ev.AckID);
  hb->stop();  // twice is harmless
  EXPECT_EQ(Progress(*daemon, ev.AckID), after);
  // Stopping is not losing: lost is kept for a refusal that says the ack id is gone.
  EXPECT_FALSE(hb->lost.Fired());
}

TEST_F(Heartbeats, FailuresAreRetriedUntilTheAckIdIsGone) {
  opts.Heartbeat = std::chrono::milliseconds(1);
  int calls = 0;
  std::mutex mu;
  // Calls 1 and 2 are refused as "unavailable" and call 3 as "no_message", which gives the two
  // retry records, the one final record and the three beats expected below.
  daemon->OnAck([&](const AckCall&) {
    std::lock_guard<std::mutex> l(mu);
    return ++calls < 3 ? Refused("ack", "unavailable")
                       : Refused("ack", "no_message");
  });
  Open();
  dc::Event ev = Message(Payload());
  auto hb = st->startHeartbeat(wctx, ev, st->turnLog(ev));
  ASSERT_FALSE(hb->lost.Wait(Context()));
  hb->stop();
  EXPECT_EQ(Records("in-progress failed; retrying at the next beat").size(),
            2u);
  EXPECT_EQ(Records("in-progress refused: the ack id is gone (asleep past "
                    "AckWait, or the daemon restarted); the message will be "
                    "delivered again, and a running worker is left to finish")
                .size(),
            1u);
  EXPECT_EQ(Progress(*daemon, ev.AckID), 3u);
}

TEST_F(Heartbeats, PeriodIsAThirdOfAckWait) {
  // A third of 3 ms is a beat every 1 ms. The check is that at least two beats arrive, not how far
  // apart they are.
  manifest.AckWait = std::chrono::milliseconds(3);
  Open();
  dc::Event ev = Message(Payload());
  auto hb = st->startHeartbeat(wctx, ev, st->turnLog(ev));
  EXPECT_TRUE(
      testkit::Eventually([&] { return Progress(*daemon, ev.AckID) >= 2; }));
  // The work signal ends the beats too.
  wcancel();
  hb->stop();
}

// Settling a delivery ends it at the daemon: a beat after it would be
// refused as an unknown ack id.
TEST_F(Heartbeats, NoBeatAfterTheSettlement) {
  // So short a period makes it likely that a beat is due just as the delivery settles, and twenty
  // rounds give that race many chances.
  opts.Heartbeat = std::chrono::microseconds(100);
  opts.RetryDelay = std::chrono::milliseconds(1);
  Open();
  for (int i = 0; i < 20; i++) {
    // The driver's turn is gated on this signal, so it cannot end before one beat has reached the
    // daemon.
    Signal beaten;
    daemon->OnAck([beaten](const AckCall& a) {
      if (a.kind == "progress") beaten.Fire();
      return Error();
    });
    std::string id = "h-" + std::to_string(i);
    // Even rounds fail and odd rounds finish, so both ways of settling are covered.
    drv->Push({.result = i % 2 ? truvel::Result<drivers::Result>(
                                     drivers::Result{.Kind = "done"})
                               : Fail(Error::New("no")),
               .gate = beaten});
    dc::Event ev = Message(Payload(), 1, id);
    Handle(ev);
    auto acks = daemon->Acks();
    ASSERT_FALSE(acks.empty());
    EXPECT_NE(acks.back().kind, "progress") << id;
    EXPECT_EQ(acks.back().id, ev.AckID);
  }
}

}  // namespace
}  // namespace truvel::supervisor::testing
