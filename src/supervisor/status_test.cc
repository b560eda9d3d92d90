/*
 * Runs one seat's status publishing against a fake daemon and checks what reaches it. Make builds
 * the seat and puts a session on it directly, StartLoop runs statusLoop on a thread, and the tests
 * then call setState, move the test clock and read back the publications and log records. The
 * since times and the ten-minute pauses follow that clock, while the loop's ticks follow the
 * steady clock, so ticks need real time and pauses need clock.Advance. The loop has to be stopped
 * before its seat goes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "supervisor/testing/harness.h"

namespace truvel::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using ::testing::HasSubstr;
using testing::Refused;
using testing::TestManifest;
using testkit::Eventually;

// The status loop of one seat on one session, without the serve loop (whose
// own setting of "idle" at its start would race the tests' changes).
class StatusTest : public Harness {
 protected:
  // The loop thread uses st and session, so it is joined before the seat is closed.
  ~StatusTest() override {
    StopLoop();
    if (st) st->close();
  }
  // Makes seat "a" of `m` and opens its session; StartLoop then runs the
  // status loop on it.
  void Make(config::Manifest m = TestManifest("a")) {
    // The seat was made with a pointer to its supervisor, so on a second Make it goes before sup
    // is replaced.
    st.reset();
    auto made = New(opts);
    ASSERT_TRUE(made);
    sup = std::move(*made);
    auto s = seat::newSeat(sup.get(), m);
    ASSERT_TRUE(s) << s.error().message();
    st = std::move(*s);
    auto sess = daemon->OpenSession(Context(), {.Scope = "team", .Seat = "a"});
    ASSERT_TRUE(sess);
    session = *sess;
    std::lock_guard<std::mutex> l(st->mu_);
    st->sess_ = session;
  }
  void StartLoop() {
    auto [ctx, cancel] = WithCancel(Context());
    stopLoop = cancel;
    loop = std::thread([this, ctx = ctx] { st->statusLoop(ctx, session); });
  }
  // May be called twice, by a test and then by the destructor: after the join the thread is no
  // longer joinable. The same check keeps an unset stopLoop from being called.
  void StopLoop() {
    if (!loop.joinable()) return;
    stopLoop();
    loop.join();
  }
  // Make and StartLoop.
  void Open(config::Manifest m = TestManifest("a")) {
    Make(std::move(m));
    StartLoop();
  }

  std::unique_ptr<seat> st;
  std::shared_ptr<daemonclient::Session> session;
  std::thread loop;
  CancelFunc stopLoop;

  // The exact text of statusJSON, key order included; seq is left out when 0, as there.
  std::string Want(std::string_view state, Time since, uint64_t seq = 0) {
    std::string s =
        "{\"tenant\":\"acme\",\"env\":\"dev\",\"seat\":\"a\",\"state\":\"" +
        std::string(state) + "\",\"since\":\"" + FormatRFC3339Nano(since) +
        "\"";
    if (seq) s += ",\"seq\":" + std::to_string(seq);
    return s + "}";
  }
};

TEST_F(StatusTest, PublishedAtOnceOnEachTickAndAtStateChanges) {
  // The first status carries the time the seat was made, since its state has not changed yet.
  Time created = clock.Now();
  Open();
  ASSERT_TRUE(WaitStatuses(1));
  auto first = Statuses()[0];
  EXPECT_EQ(first.Seat, "a");
  EXPECT_EQ(first.Subject, "seats.dev.a.status");
  EXPECT_TRUE(first.Persist);
  EXPECT_TRUE(first.Header.empty());
  EXPECT_EQ(first.Data, Want("idle", created));

  clock.Advance(2500ms);
  Time busyAt = clock.Now();
  st->setState(kBusy, 7);
  ASSERT_TRUE(WaitStatuses(2));
  EXPECT_EQ(Statuses()[1].Data, Want("busy", busyAt, 7));

  // The same state and sequence again is no change: no wake-up, and its
  // time stays.
  clock.Advance(1s);
  st->setState(kBusy, 7);
  // The loop took the wake-up of the first change before it published status 2, so an empty kick_
  // means the repeat sent none.
  EXPECT_EQ(st->kick_.size(), 0u);

  clock.Advance(1s);
  Time idleAt = clock.Now();
  st->setState(kIdle, 0);
  ASSERT_TRUE(WaitStatuses(3));
  EXPECT_EQ(Statuses()[2].Data, Want("idle", idleAt));

  // A turn of an attached client is busy without a sequence.
  st->setState(kBusy, 0);
  ASSERT_TRUE(WaitStatuses(4));
  // The clock has not moved since idleAt was read, so the new since_ equals it.
  EXPECT_EQ(Statuses()[3].Data, Want("busy", idleAt));

  // At shutdown, once the loop has ended.
  StopLoop();
  st->publishStatusNow(kOffline);
  auto all = Statuses();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4].Data, Want("offline", idleAt));
  EXPECT_TRUE(all[4].Persist);
}

TEST_F(StatusTest, TicksAtThePresenceInterval) {
  auto m = TestManifest("a");
  m.PresenceInterval = 20ms;
  Open(m);
  // The test clock is not advanced here: the ticks come from the steady clock, and five statuses
  // take about 80 ms of real time.
  ASSERT_TRUE(WaitStatuses(5));
  for (auto& p : Statuses())
    EXPECT_THAT(p.Data, HasSubstr("\"state\":\"idle\""));
}

// While the daemon holds the first publication, the loop cannot take from kick_, so four changes
// leave a single wake-up. Once released it publishes what the seat holds by then, busy on 3, and
// the states between are not sent.
TEST_F(StatusTest, QuickChangesMergeIntoOnePublication) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  daemon->OnPublish([&](const daemonclient::PublishRequest& r)
                        -> Result<daemonclient::Published> {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return !held; });
    return daemonclient::Published{.Subject = r.Subject};
  });
  Open();
  ASSERT_TRUE(WaitStatuses(1));  // held inside the daemon
  st->setState(kBusy, 1);
  st->setState(kIdle, 0);
  st->setState(kPaused, 2);
  st->setState(kBusy, 3);
  {
    std::lock_guard<std::mutex> l(mu);
    held = false;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitStatuses(2));
  EXPECT_THAT(Statuses()[1].Data, HasSubstr("\"state\":\"busy\""));
  EXPECT_THAT(Statuses()[1].Data, HasSubstr("\"seq\":3}"));
  EXPECT_EQ(st->kick_.size(), 0u);
  StopLoop();
  // Counted after the join, when the loop can add no third.
  EXPECT_EQ(Statuses().size(), 2u);
}

TEST_F(StatusTest, FallsBackToCoreWhenNoStreamHoldsStatus) {
  daemon->OnPublish([](const daemonclient::PublishRequest& r)
                        -> Result<daemonclient::Published> {
    if (r.Persist) return Fail(Refused("publish", "no_stream", "no stream"));
    return daemonclient::Published{.Subject = r.Subject};
  });
  Open();
  ASSERT_TRUE(WaitStatuses(2));
  auto s = Statuses();
  EXPECT_TRUE(s[0].Persist);
  EXPECT_FALSE(s[1].Persist);
  EXPECT_EQ(s[0].Data, s[1].Data);
  const std::string fallback =
      "no stream holds .status: sending status heartbeats as core NATS";
  ASSERT_EQ(Records(fallback).size(), 1u);
  EXPECT_THAT(
      Records(fallback)[0],
      HasSubstr("level=INFO msg=\"" + fallback +
                "\" seat=a err=\"daemon publish: no stream (no_stream)\""));

  clock.Advance(9min);
  st->setState(kBusy, 4);
  // One publication, not two: at nine minutes the fallback still holds and the status goes
  // straight to core.
  ASSERT_TRUE(WaitStatuses(3));
  EXPECT_FALSE(Statuses()[2].Persist);

  // Ten minutes on, a stream is tried again; falling back again is silent.
  clock.Advance(1min + 1s);
  st->setState(kIdle, 0);
  // Three so far, plus a refused stream attempt and its core repeat.
  ASSERT_TRUE(WaitStatuses(5));
  s = Statuses();
  EXPECT_TRUE(s[3].Persist);
  EXPECT_FALSE(s[4].Persist);
  EXPECT_EQ(Records(fallback).size(), 1u);
  EXPECT_TRUE(Records("status heartbeats paused: the daemon can publish them "
                      "neither to a stream nor as core NATS")
                  .empty());
}

// Each row gives the daemon's answer to a persistent and to a core publication. A denied stream
// attempt pauses at once, hence 1 try; no_stream adds a core attempt, hence 2.
TEST_F(StatusTest, PausedForTenMinutesWhenTheDaemonCanDoNeither) {
  struct Case {
    const char* name;
    std::string persistCode, coreCode;
    size_t tries;  // publications of the first status
  } cases[] = {
      {"denied", "denied", "", 1},
      {"no stream, then no stream", "no_stream", "no_stream", 2},
      {"no stream, then denied", "no_stream", "denied", 2},
  };
  const std::string paused =
      "status heartbeats paused: the daemon can publish them neither to a "
      "stream nor as core NATS";
  // Publications are made one at a time here, without the loop, so that
  // the clock moves only between them.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<testing::FakeDaemon>();
    std::atomic<bool> ok{false};
    d->OnPublish([&ok, c](const daemonclient::PublishRequest& r)
                     -> Result<daemonclient::Published> {
      if (ok) return daemonclient::Published{.Subject = r.Subject};
      std::string code = r.Persist ? c.persistCode : c.coreCode;
      return Fail(Refused("publish", code));
    });
    daemon = d;
    opts.Daemon = d;
    logs.clear();
    Make();
    st->publishStatus(Context(), session);
    ASSERT_EQ(Records(paused).size(), 1u);
    EXPECT_EQ(Statuses().size(), c.tries);
    EXPECT_THAT(Records(paused)[0], HasSubstr(" for=10m0s"));
    EXPECT_THAT(Records(paused)[0], HasSubstr("level=INFO"));

    // No status at all while paused, not even for a change of state.
    clock.Advance(9min);
    // Recorded though not sent, so the status after the pause says busy.
    st->setState(kBusy, 9);
    st->publishStatus(Context(), session);
    EXPECT_EQ(Statuses().size(), c.tries);

    clock.Advance(1min + 1s);
    ok = true;
    st->publishStatus(Context(), session);
    ASSERT_EQ(Statuses().size(), c.tries + 1);
    EXPECT_THAT(Statuses().back().Data, HasSubstr("\"state\":\"busy\""));
    EXPECT_EQ(Records(paused).size(), 1u);
    // Ends the seat while `ok`, which the daemon's handler holds by reference, still exists.
    st->close();
    st.reset();
  }
}

TEST_F(StatusTest, NoOfflineWhilePaused) {
  daemon->OnPublish([](const daemonclient::PublishRequest&)
                        -> Result<daemonclient::Published> {
    return Fail(Refused("publish", "denied"));
  });
  Start({TestManifest("a")});
  ASSERT_TRUE(
      WaitRecords("status heartbeats paused: the daemon can publish "
                  "them neither to a stream nor as core NATS"));
  Harness::Stop();
  // The one is the refused first status; the offline one at shutdown finds statusOff_ ten minutes
  // ahead and is not tried.
  EXPECT_EQ(Statuses().size(), 1u);
  EXPECT_EQ(Records("seat closed").size(), 1u);
}

TEST_F(StatusTest, OtherFailuresAreLoggedAtDebugAndRetriedAtTheNextTick) {
  daemon->OnPublish([](const daemonclient::PublishRequest&)
                        -> Result<daemonclient::Published> {
    return Fail(Refused("publish", "unavailable", "busy"));
  });
  auto m = TestManifest("a");
  m.PresenceInterval = 20ms;
  Open(m);
  // The code `unavailable` sets no pause, so each tick tries again and logs again.
  ASSERT_TRUE(WaitRecords("status not published", 3));
  EXPECT_THAT(Records("status not published")[0],
              HasSubstr("level=DEBUG msg=\"status not published\" seat=a "
                        "err=\"daemon publish: busy (unavailable)\""));
}

}  // namespace
}  // namespace truvel::supervisor
