// Reloads of a running supervisor: what changes and what is left alone, one
// reload at a time, a stopped seat's running turn bounded by the drain
// time; and the rows of ps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/format.h"
#include "base/thread.h"
#include "supervisor/seat.h"
#include "supervisor/testing/harness.h"

namespace truvel::supervisor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Harness;
using ::testing::IsEmpty;
using testing::LogAttr;
using testing::TestManifest;
using testkit::Eventually;

// A driver whose turn runs until its signal fires.
class HeldDriver : public drivers::Driver {
 public:
  std::string Kind() const override { return "exec"; }
  truvel::Result<drivers::Result> Turn(const Context& ctx,
                                       drivers::Turn) override {
    // Fired before the wait, so a test that sees `running` knows the turn is already held inside
    // the driver.
    running.Fire();
    ctx.Wait();
    // The turn can end only through its context, and the error wraps the cause of that ending.
    return Fail(Errorf("worker stopped: %w", ctx.Cause()));
  }
  Signal running;
};

// Runs a supervisor whose manifest source is a lambda over `next`: a test sets what the folder
// holds with Folder, calls Reload, and compares the report with the seats it finds. The source
// also counts its calls and how many overlap, and `gate` can hold one open.
class ReloadTest : public Harness {
 protected:
  // What the next reload reads.
  void Folder(std::vector<config::Manifest> ms,
              std::vector<config::FileError> refused = {}) {
    // The source may be reading `next` on a reload thread, so it is replaced under the lock.
    std::lock_guard<std::mutex> l(mu);
    next = config::Loaded{std::move(ms), std::move(refused)};
  }
  // Stores the same list that it starts, so a reload before the next Folder call finds nothing
  // changed. Folder gets a copy because `ms` is moved into Start afterwards.
  void StartReloadable(std::vector<config::Manifest> ms) {
    Folder(ms);
    Start(std::move(ms));
    sup->SetManifestSource([this]() -> Result<config::Loaded> {
      int now = ++inside;
      // The peak number of calls inside the source at once: it stays 1 while reloads take turns,
      // and two overlapping calls would make it 2.
      most = std::max(most.load(), now);
      calls++;
      // Waits under a bare Context, so only Fire lets the call go on. `calls` is raised before
      // this, which lets a test see that a reload has got here.
      if (gate) (void)gate->Wait(Context());
      inside--;
      std::lock_guard<std::mutex> l(mu);
      return next;
    });
  }
  // Opens counts every session opened so far, not those open now, so `n` must include the sessions
  // of seats that have since stopped.
  bool WaitOpen(int n) {
    return Eventually([&] { return daemon->Opens() >= n; });
  }

  std::mutex mu;
  config::Loaded next;  // guarded by mu
  // Empty means the source does not block. It is read without a lock, so set it before the reload
  // it should hold.
  std::optional<Signal> gate;
  std::atomic<int> inside{0}, most{0}, calls{0};
};

TEST_F(ReloadTest, StartsStopsAndRestartsOnlyWhatChanged) {
  StartReloadable({TestManifest("a"), TestManifest("b")});
  ASSERT_TRUE(WaitOpen(2));
  auto a = Seat("a"), b = Seat("b");

  config::Manifest b2 = TestManifest("b");
  // A changed limit alone is enough to have b restarted.
  b2.Limits.TurnTimeout = 5s;
  config::Manifest a2 = TestManifest("a");
  a2.File = "/elsewhere/a.yml";  // the same seat from another file
  // A refused file does not fail the reload: the good manifests are applied and the refusal is
  // reported beside them.
  Folder({a2, b2, TestManifest("c")},
         {{"/seats/x.yaml", Error::New("seat: empty")}});
  auto rep = sup->Reload(Context());
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_THAT(rep->Started, ElementsAre("c"));
  EXPECT_THAT(rep->Stopped, IsEmpty());
  EXPECT_THAT(rep->Restarted, ElementsAre("b"));
  ASSERT_EQ(rep->Refused.size(), 1u);
  EXPECT_EQ(rep->Refused[0].File, "/seats/x.yaml");
  EXPECT_EQ(rep->Refused[0].Error, "seat: empty");
  auto logged = Records("seats reloaded");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(LogAttr(logged[0], "started"), "c");
  EXPECT_EQ(LogAttr(logged[0], "restarted"), "b");
  EXPECT_EQ(LogAttr(logged[0], "refused"), "/seats/x.yaml");

  // Two opens from the start, one for the restarted b and one for c make 4.
  ASSERT_TRUE(WaitOpen(4));
  EXPECT_EQ(Seat("a"), a);  // the very same seat, session and all
  auto nb = Seat("b");
  EXPECT_NE(nb, b);
  EXPECT_EQ(nb->m_.Limits.TurnTimeout, 5s);
  // b's old seat closed its session; a's never did.
  EXPECT_TRUE(a->session());

  // b and c are stopped simply by being absent from the folder; a2 is what the last reload read,
  // so a stays.
  Folder({a2});
  rep = sup->Reload(Context());
  ASSERT_TRUE(rep);
  EXPECT_THAT(rep->Stopped, ElementsAre("b", "c"));
  EXPECT_THAT(rep->Started, IsEmpty());
  EXPECT_FALSE(sup->seat("b"));
  EXPECT_FALSE(sup->seat("c"));
  EXPECT_EQ(Seat("a"), a);
  // Still 4: stopping two seats opened nothing, and a did not reconnect.
  EXPECT_EQ(daemon->Opens(), 4);

  Stop();
  auto late = sup->Reload(Context());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "reload: the runtime is stopping");
}

TEST_F(ReloadTest, AReloadWaitsForTheOneRunning) {
  StartReloadable({TestManifest("a")});
  ASSERT_TRUE(WaitOpen(1));
  gate.emplace();
  Folder({TestManifest("a"), TestManifest("b")});
  Result<control::ReloadReport> first = Fail(Error::New("not run")),
                                second = Fail(Error::New("not run"));
  auto t1 = StartThread([&] { first = sup->Reload(Context()); });
  ASSERT_TRUE(t1);
  // The first reload must be inside the source before the second thread starts, or either could be
  // the one that starts b.
  ASSERT_TRUE(Eventually([&] { return calls == 1; }));
  auto t2 = StartThread([&] { second = sup->Reload(Context()); });
  ASSERT_TRUE(t2);
  // One Fire serves both reloads, since the signal stays fired when the second call reaches the
  // gate.
  gate->Fire();
  t1->Join();
  t2->Join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(first && second);
  EXPECT_THAT(first->Started, ElementsAre("b"));
  EXPECT_THAT(second->Started, IsEmpty());  // b runs already
}

TEST_F(ReloadTest, WithoutASourceAReloadFails) {
  Start({TestManifest("a")});
  auto rep = sup->Reload(Context());
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error().message(),
            "reload: this runtime reads no manifests folder");
}

TEST_F(ReloadTest, AStoppedSeatsTurnIsCutAtTheDrainTime) {
  // Set before the start, and short because the held turn never finishes by itself: the stop has
  // to run into this limit.
  opts.DrainTimeout = 200ms;
  auto held = std::make_shared<HeldDriver>();
  opts.NewDriver = [held](const config::Manifest& m,
                          std::shared_ptr<platform::Launcher>,
                          Logger) -> Result<std::shared_ptr<drivers::Driver>> {
    // The test keeps its own reference to this driver to watch `running`; b gets an ordinary one
    // that does not block.
    if (m.Seat == "a") return held;
    return std::make_shared<testing::EchoDriver>();
  };
  // b starts only once a holds the fake daemon's one inbox.
  StartReloadable({TestManifest("a")});
  ASSERT_TRUE(WaitOpen(1));
  daemon->Deliver({.Subject = "seats.dev.a.inbox",
                   .Data = R"({"tenant":"acme","env":"dev","seat":"a",)"
                           R"("text":"hi"})",
                   .AckID = "ack-1",
                   .Stream = "SEATS",
                   .Seq = 1,
                   .Delivered = 1});
  auto [limit, release] = WithTimeout(Context(), 20s);
  // False means the signal fired; the 20 seconds only keep a turn that never starts from hanging
  // the test.
  ASSERT_FALSE(held->running.Wait(limit));

  Folder({TestManifest("b")});
  auto rep = sup->Reload(Context());
  ASSERT_TRUE(rep);
  EXPECT_THAT(rep->Stopped, ElementsAre("a"));
  EXPECT_THAT(rep->Started, ElementsAre("b"));
  auto cut = Records("drain timeout passed: stopping running turns");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(LogAttr(cut[0], "seat"), "a");
  // Handed back, and said "offline" on its way out.
  ASSERT_TRUE(Eventually([&] {
    for (auto& c : daemon->Acks()) {
      if (c.id == "ack-1" && c.kind == "nak") return true;
    }
    return false;
  }));
  bool offline = false;
  // The statuses are not filtered by seat: a is the only seat stopped so far, and a seat says
  // "offline" only at its shutdown.
  for (auto& p : Statuses()) {
    offline |= p.Data.find("\"state\":\"offline\"") != std::string::npos;
  }
  EXPECT_TRUE(offline);
  ASSERT_TRUE(WaitOpen(2));
}

TEST_F(ReloadTest, PsShowsRunningAndClosedSeats) {
  opts.NewDriver = [](const config::Manifest& m,
                      std::shared_ptr<platform::Launcher>,
                      Logger) -> Result<std::shared_ptr<drivers::Driver>> {
    // newSeat closes the journal and passes this error on without marking it transient.
    if (m.Seat == "nodriver") return Fail(Error::New("driver \"x\": unknown"));
    return std::make_shared<testing::EchoDriver>();
  };
  // Given in reverse, so the rows checked below, a first, do not follow the order of starting.
  Start({TestManifest("nodriver"), TestManifest("a")});
  // Only one open is expected, because a seat without a driver never reaches its session loop.
  ASSERT_TRUE(WaitOpen(1));
  // The view learns of the open session a moment after the log says so.
  ASSERT_TRUE(Eventually([&] {
    auto r = sup->Ps();
    // The size is checked first, so that r[0] is not read from an empty list.
    return r.size() == 2 && r[0].Session == "open";
  }));
  auto rows = sup->Ps();
  EXPECT_EQ(rows[0].Seat, "a");
  EXPECT_EQ(rows[0].State, "idle");
  EXPECT_EQ(rows[0].Driver, "exec");
  EXPECT_EQ(rows[0].Session, "open");
  EXPECT_EQ(rows[0].MaxTurnsPerHour, 20);
  EXPECT_EQ(rows[0].Turn, "");
  EXPECT_EQ(rows[1].Seat, "nodriver");
  EXPECT_EQ(rows[1].State, "closed");
  // The driver's error text appears unchanged, as newSeat adds a prefix to journal errors but not
  // to this one.
  EXPECT_EQ(rows[1].Reason, "driver \"x\": unknown");
}

}  // namespace
}  // namespace truvel::supervisor
