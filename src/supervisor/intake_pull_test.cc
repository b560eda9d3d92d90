// The pull loop and the work queue, through a running supervisor: one
// message in flight at a time, pull failures and their pacing, and what a
// lost session does to queued work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "daemonclient/errors.h"
#include "supervisor/testing/harness.h"
#include "supervisor/testing/message_fixture.h"

namespace truvel::supervisor::testing {
namespace {

using ::testing::HasSubstr;

// Runs a whole supervisor whose seat gets the scripted drv through the NewDriver hook, so a test
// can gate its turns and count them across reopened sessions. The short PullWait keeps an idle
// loop coming round quickly.
class PullLoop : public Harness {
 protected:
  PullLoop() {
    opts.NewDriver =
        [this](const config::Manifest&, std::shared_ptr<platform::Launcher>,
               Logger) -> Result<std::shared_ptr<drivers::Driver>> {
      return drv;
    };
    opts.PullWait = 50ms;
  }
  // env and seat must match the seat started from TestManifest("a"), or handle refuses the message
  // before the driver sees it. Ids must differ between messages, as the journal takes a repeated
  // one for a copy.
  dc::Event Msg(const std::string& id, uint64_t seq) {
    dc::Event ev;
    ev.Header = {{"Nats-Msg-Id", {id}}};
    ev.Data = R"({"env":"dev","seat":"a","text":"hi"})";
    ev.AckID = "ack-" + id;
    ev.Stream = "SEATS";
    ev.Seq = seq;
    ev.Delivered = 1;
    return ev;
  }
  size_t Acked(const std::string& kind) const {
    size_t n = 0;
    for (const auto& a : daemon->Acks()) n += a.kind == kind;
    return n;
  }
  std::shared_ptr<ScriptedDriver> drv = std::make_shared<ScriptedDriver>();
};

TEST_F(PullLoop, OneMessageInFlight) {
  Signal release;
  // The gate keeps the first turn running until release fires, so the loop stays waiting on that
  // message's done signal.
  drv->Push({.gate = release});
  Start({TestManifest("a")});
  daemon->Deliver(Msg("m-1", 1));
  daemon->Deliver(Msg("m-2", 2));
  ASSERT_TRUE(testkit::Eventually([&] { return drv->Running(); }));
  // The second message is not pulled while the first is held.
  EXPECT_EQ(daemon->Pulls(), 1);
  EXPECT_EQ(drv->Turns().size(), 1u);
  release.Fire();
  ASSERT_TRUE(testkit::Eventually([&] { return Acked("ack") == 2; }));
  EXPECT_EQ(drv->Turns().size(), 2u);
  Stop();
}

TEST_F(PullLoop, FailuresArePacedAndLogged) {
  // The refusals meet the loop's first three pulls, so the message is served after three pauses.
  // not_connected is logged as a state of the daemon, any other code here as a failed pull.
  daemon->FailPulls({Refused("pull", "not_connected"), Refused("pull", "boom"),
                     Refused("pull", "boom")});
  Start({TestManifest("a")});
  daemon->Deliver(Msg("m-1", 1));
  ASSERT_TRUE(testkit::Eventually([&] { return Acked("ack") == 1; }));
  auto offline = Records("the daemon is offline (asleep, roaming or renewing)");
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_THAT(offline[0], HasSubstr(" level=INFO "));
  EXPECT_THAT(offline[0], HasSubstr(" seat=a retry_in="));
  auto failed = Records("pull failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_THAT(failed[0],
              HasSubstr(" seat=a err=\"daemon pull: no (boom)\" retry_in="));
  // One session throughout.
  EXPECT_EQ(daemon->Opens(), 1);
  Stop();
}

TEST_F(PullLoop, EndsTheSessionOnNoSeatOrALostDaemon) {
  daemon->FailPulls({Refused("pull", "no_seat"),
                     Errorf("dial: %w", dc::ErrDaemonNotRunning)});
  Start({TestManifest("a")});
  // The first open and one more after each failure make three. no_seat is reported as the
  // session's end, while a daemon that is not running counts as lost and keeps its cause in the
  // error.
  ASSERT_TRUE(WaitRecords("seat session open", 3));
  auto lost = Records("seat session lost: reopening");
  ASSERT_GE(lost.size(), 2u);
  EXPECT_THAT(lost[0], HasSubstr(" err=\"the seat session ended\""));
  EXPECT_THAT(lost[1], HasSubstr(" err=\"daemon: dial: "));
  Stop();
}

TEST_F(PullLoop, ASessionLostMidTurnIsReopenedAndServed) {
  Signal release;
  drv->Push({.gate = release});
  Start({TestManifest("a")});
  daemon->Deliver(Msg("m-1", 1));
  ASSERT_TRUE(testkit::Eventually([&] { return drv->Running(); }));
  // The session ends while the driver still holds the turn. m-2 is delivered after the second
  // open, so it comes in through the new session.
  daemon->EndSessions();
  release.Fire();
  ASSERT_TRUE(WaitRecords("seat session open", 2));
  daemon->Deliver(Msg("m-2", 2));
  ASSERT_TRUE(testkit::Eventually([&] { return drv->Turns().size() == 2; }));
  Stop();
}

}  // namespace
}  // namespace truvel::supervisor::testing
