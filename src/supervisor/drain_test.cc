// Shutdown with a turn running: it finishes within the drain time, or it is
// stopped when the drain time passes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "supervisor/testing/harness.h"

namespace truvel::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using ::testing::HasSubstr;
using testing::TestManifest;
using testkit::Eventually;

// A driver whose turn runs until the test lets it end or its signal fires.
class HeldDriver : public drivers::Driver {
 public:
  std::string Kind() const override { return "exec"; }
  truvel::Result<drivers::Result> Turn(const Context& ctx,
                                       drivers::Turn t) override {
    running.Fire();
    if (Error err = release.Wait(ctx)) {
      return Fail(Errorf("worker stopped: %w", ctx.Cause()));
    }
    return drivers::Result{.Kind = "done", .Text = "re: " + t.Inbox.Text};
  }
  Signal running, release;
};

daemonclient::Event Message(uint64_t seq) {
  return {.Subject = "seats.dev.a.inbox",
          .Data = R"({"tenant":"acme","env":"dev","seat":"a","text":"hi"})",
          .AckID = "ack-" + std::to_string(seq),
          .Stream = "SEATS",
          .Seq = seq,
          .Delivered = 1};
}

class DrainTest : public Harness {
 protected:
  DrainTest() {
    opts.NewDriver =
        [this](const config::Manifest&, std::shared_ptr<platform::Launcher>,
               Logger) -> Result<std::shared_ptr<drivers::Driver>> {
      return drv;
    };
  }
  // The index of the first publication to a subject ending in `suffix`
  // whose data holds `text`, or -1.
  int PublishedAt(const std::string& suffix, const std::string& text = "") {
    auto p = daemon->Publishes();
    for (size_t i = 0; i < p.size(); i++) {
      if (p[i].Subject.ends_with(suffix) &&
          p[i].Data.find(text) != std::string::npos) {
        return int(i);
      }
    }
    return -1;
  }
  std::shared_ptr<HeldDriver> drv = std::make_shared<HeldDriver>();
};

TEST_F(DrainTest, ARunningTurnFinishesAndIsAnsweredBeforeOffline) {
  Start({TestManifest("a")});
  ASSERT_TRUE(WaitRecords("seat session open"));
  daemon->Deliver(Message(1));
  ASSERT_FALSE(drv->running.Wait(Context()));
  int pulls = daemon->Pulls();
  term(Error::New("signal: terminated"));
  // The shutdown waits for the turn, and says so at once; nothing more is
  // pulled meanwhile.
  ASSERT_TRUE(WaitRecords("shutting down: running turns may finish"));
  EXPECT_THAT(Records("shutting down: running turns may finish")[0],
              HasSubstr(" cause=\"signal: terminated\" turns=1 "
                        "drain_timeout=5s"));
  drv->release.Fire();
  runner.join();
  EXPECT_EQ(daemon->Pulls(), pulls);
  EXPECT_FALSE(runErr);

  int done = PublishedAt(".done", "re: hi");
  int offline = PublishedAt(".status", "\"state\":\"offline\"");
  ASSERT_GE(done, 0);
  ASSERT_GT(offline, done);
  auto acks = daemon->Acks();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().id, "ack-1");
  EXPECT_EQ(acks.back().kind, "ack");
  EXPECT_TRUE(Records("drain timeout passed: stopping running turns").empty());
  EXPECT_EQ(Records("seat closed").size(), 1u);
}

TEST_F(DrainTest, PastTheDrainTimeTheTurnIsStoppedAndHandedBack) {
  opts.DrainTimeout = 300ms;
  Start({TestManifest("a")});
  ASSERT_TRUE(WaitRecords("seat session open"));
  daemon->Deliver(Message(2));
  ASSERT_FALSE(drv->running.Wait(Context()));
  SteadyTime signalled = SteadyClock::now();
  term(Error::New("signal: terminated"));
  ASSERT_TRUE(WaitRecords("drain timeout passed: stopping running turns"));
  Duration waited = SteadyClock::now() - signalled;
  EXPECT_GE(waited, 300ms);
  runner.join();
  EXPECT_FALSE(runErr);

  auto drained = Records("drain timeout passed: stopping running turns");
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_THAT(drained[0], HasSubstr("level=WARN"));
  EXPECT_THAT(drained[0], HasSubstr(" drain_timeout=300ms"));
  EXPECT_EQ(PublishedAt(".done"), -1);
  auto acks = daemon->Acks();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().id, "ack-2");
  EXPECT_EQ(acks.back().kind, "nak");
  EXPECT_GE(PublishedAt(".status", "\"state\":\"offline\""), 0);
  EXPECT_EQ(Records("supervisor stopped").size(), 1u);
}

TEST_F(DrainTest, ASessionLostUnderATurnIsReopenedAfterIt) {
  Start({TestManifest("a")});
  ASSERT_TRUE(WaitRecords("seat session open"));
  daemon->Deliver(Message(3));
  ASSERT_FALSE(drv->running.Wait(Context()));
  // The answer opens the next session itself (it may go out under the
  // seat's session only), and the serve loop goes on with it.
  daemon->EndSessions();
  drv->release.Fire();
  ASSERT_TRUE(WaitRecords(
      "seat session lost during a turn; its answer opened the next"));
  ASSERT_TRUE(WaitRecords("seat session open", 2));
  Stop();
  EXPECT_FALSE(runErr);
}

// A prompt that lands in a window of the seat's stop: after the serve
// loop's last drain it is still accepted, and the seat's close finishes it
// unrun; once the close has begun it is refused, never left in a queue
// that nobody serves.
TEST_F(DrainTest, APromptAsTheSeatStopsIsFinishedUnrunOrRefused) {
  struct Case {
    std::string step;
    std::string err;  // empty: accepted
  } cases[] = {
      {"serve drained", ""},
      {"close drained", "seat a is closing: the prompt was not queued"},
  };
  size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Start({TestManifest("a")});
    ASSERT_TRUE(WaitRecords("seat session open", ++opened));
    auto st = Seat("a");
    ASSERT_TRUE(st);
    auto at = st->attach("t", "");
    ASSERT_TRUE(at) << at.error().message();
    auto sub = at->Subscription;
    std::optional<truvel::Error> late;
    st->testStep_ = [&](std::string_view step) {
      if (step == c.step) late = sub->Prompt("late");
    };
    Stop();
    ASSERT_TRUE(late);
    std::vector<control::Event> got;
    while (auto line = sub->Events().TryTake()) {
      auto e = control::DecodeEvent(
          std::string_view(**line).substr(0, (*line)->size() - 1));
      ASSERT_TRUE(e);
      if (e->Type != "state") got.push_back(*e);
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().Error, "the seat closed");
    got.pop_back();
    if (c.err.empty()) {
      ASSERT_FALSE(*late) << late->message();
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].Type, "turn.queued");
      EXPECT_EQ(got[0].Re, "prompt");
      EXPECT_EQ(got[1].Type, "turn.finished");
      EXPECT_EQ(got[1].Turn, got[0].Turn);
      EXPECT_EQ(got[1].Error, "the seat closed before the turn ran");
    } else {
      ASSERT_TRUE(*late);
      EXPECT_EQ(late->message(), c.err);
      EXPECT_TRUE(got.empty());
    }
    // After the close, the attachment a server may still hold is refused.
    Error after = sub->Prompt("later");
    ASSERT_TRUE(after);
    EXPECT_EQ(after.message(), "seat a is closing: the prompt was not queued");
    EXPECT_FALSE(drv->running.Fired());
  }
}

}  // namespace
}  // namespace truvel::supervisor
