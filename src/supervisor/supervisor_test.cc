/*
 * Checks what New requires and fills in, then runs whole supervisors against a fake daemon and
 * reads the outcome from log records, the daemon's counts and the journals on disk. Those tests
 * set options or failures first, Start with manifests, and wait for log records before they check
 * anything. The waiting matters because each seat runs on a thread of its own, so neither the
 * order of the seats' lines nor the moment of a change is fixed.
 */
#include "supervisor/supervisor.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/duration.h"
#include "journal/journal.h"
#include "supervisor/testing/harness.h"

extern char** environ;

namespace truvel::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using ::testing::HasSubstr;
using testing::LogAttr;
using testing::TestManifest;

// Each case leaves out one required option; the message is the same and names all three.
TEST(NewTest, RequiresDaemonLauncherAndStateDir) {
  auto d = std::make_shared<testing::FakeDaemon>();
  auto l = platform::NewLauncher(Logger());
  struct Case {
    const char* name;
    Options o;
  } cases[] = {
      {"no daemon", {.Launcher = l, .StateDir = "/s"}},
      {"no launcher", {.Daemon = d, .StateDir = "/s"}},
      {"no state folder", {.Daemon = d, .Launcher = l}},
  };
  for (auto& c : cases) {
    auto s = New(c.o);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(),
              "supervisor: Daemon, Launcher and StateDir are required")
        << c.name;
  }
}

TEST(NewTest, Defaults) {
  Options o{.Daemon = std::make_shared<testing::FakeDaemon>(),
            .Launcher = platform::NewLauncher(Logger()),
            .StateDir = "/s",
            .PullWait = -1s};
  auto s = New(o);
  ASSERT_TRUE(s);
  const Options& d = (*s)->options();
  EXPECT_TRUE(d.Log.has_value());
  // The negative value given does not survive: the default takes its place.
  EXPECT_EQ(d.PullWait, 30s);
  EXPECT_EQ(d.DrainTimeout, 30s);
  EXPECT_EQ(d.MaxDeliver, 5u);
  EXPECT_EQ(d.BackoffMin, 1s);
  EXPECT_EQ(d.BackoffMax, 30s);
  EXPECT_EQ(d.RetryDelay, 10s);
  EXPECT_EQ(d.Heartbeat, 0s);
  EXPECT_EQ(d.RateCheck, 30s);
  EXPECT_EQ(d.Now, &SystemClock());
  EXPECT_EQ(d.ControlSocket, "");
  EXPECT_TRUE(bool(d.NewDriver));

  Options set{.Daemon = o.Daemon,
              .Launcher = o.Launcher,
              .StateDir = "/s",
              .PullWait = 2s,
              .MaxDeliver = 9,
              .Heartbeat = 3s};
  auto t = New(set);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->options().PullWait, 2s);
  EXPECT_EQ((*t)->options().MaxDeliver, 9u);
  EXPECT_EQ((*t)->options().Heartbeat, 3s);
}

class SupervisorTest : public Harness {};

TEST_F(SupervisorTest, OpensTheSessionAndStopsCleanly) {
  Start({TestManifest("b"), TestManifest("a")});
  ASSERT_TRUE(WaitRecords("seat session open", 2));
  // The seats start on their own threads, so open[0] may be either; only what both share is
  // checked.
  auto open = Records("seat session open");
  EXPECT_THAT(open[0], HasSubstr(" env=dev spiffe_id=spiffe://acme/seat/"));
  EXPECT_THAT(open[0], HasSubstr(" driver=exec"));
  EXPECT_EQ(LogAttr(Records("supervisor starting")[0], "seats"), "2");

  auto reqs = daemon->OpenRequests();
  ASSERT_EQ(reqs.size(), 2u);
  for (auto& r : reqs) {
    EXPECT_EQ(r.Scope, "team");
    EXPECT_EQ(r.Name, "truvel-runtime/" + r.Seat);
    EXPECT_EQ(r.Tenant, "");
    EXPECT_EQ(r.Pid, 0);
  }

  // Started as b, a, but listed as a, b: the names come from a sorted map.
  auto missing = sup->seat("zed");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no seat \"zed\" runs in this runtime (it runs: a, b)");

  Stop();
  EXPECT_FALSE(runErr);
  EXPECT_EQ(Records("seat closed").size(), 2u);
  ASSERT_EQ(Records("supervisor stopped").size(), 1u);
  // Seats leave the map once their loop ends.
  EXPECT_FALSE(sup->seat("a"));
  // Nothing was left to drain, so the watcher never fired.
  EXPECT_TRUE(Records("drain timeout passed: stopping running turns").empty());
}

// Two ways to fail: `bad` has a journal that cannot be opened, which newSeat reports as transient
// and seatTask retries; `nodriver` is refused by the driver factory, which is final. `good` shows
// that neither holds up another seat.
TEST_F(SupervisorTest,
       ASeatThatCannotBeCreatedStaysClosedUnlessItsJournalHeals) {
  // A journal line longer than the journal reads.
  std::filesystem::create_directories(opts.StateDir);
  std::ofstream(opts.StateDir + "/bad.jsonl")
      << std::string(journal::kMaxLine + 10, 'x') << "\n";
  opts.NewDriver = [](const config::Manifest& m,
                      std::shared_ptr<platform::Launcher>,
                      Logger) -> Result<std::shared_ptr<drivers::Driver>> {
    if (m.Seat == "nodriver") return Fail(Error::New("driver \"x\": unknown"));
    return std::make_shared<testing::EchoDriver>();
  };
  Start({TestManifest("bad"), TestManifest("good"), TestManifest("nodriver")});
  ASSERT_TRUE(WaitRecords("seat session open"));
  ASSERT_TRUE(WaitRecords("seat stays closed"));
  // A journal that cannot be opened is retried, each attempt logged.
  ASSERT_TRUE(WaitRecords("seat cannot be made yet: retrying", 2));
  std::map<std::string, std::string> errs;
  for (auto& l : Records("seat stays closed")) {
    EXPECT_THAT(l, HasSubstr("level=ERROR"));
    errs[LogAttr(l, "seat")] = LogAttr(l, "err");
  }
  for (auto& l : Records("seat cannot be made yet: retrying")) {
    EXPECT_THAT(l, HasSubstr("level=ERROR"));
    EXPECT_EQ(LogAttr(l, "seat"), "bad");
    EXPECT_THAT(LogAttr(l, "err"), HasSubstr("journal: "));
    EXPECT_THAT(LogAttr(l, "err"), HasSubstr("line longer than 1 MiB"));
  }
  EXPECT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs["nodriver"], "driver \"x\": unknown");
  EXPECT_EQ(LogAttr(Records("seat session open")[0], "seat"), "good");
  EXPECT_FALSE(sup->seat("bad"));

  // Once the fault is gone the seat opens by itself.
  std::filesystem::remove(opts.StateDir + "/bad.jsonl");
  // The next retry makes the seat with a fresh journal, with no restart or reload.
  ASSERT_TRUE(WaitRecords("seat session open", 2));
  EXPECT_TRUE(sup->seat("bad"));
  Stop();
  EXPECT_FALSE(runErr);
  // One each for good and bad; failed attempts to make a seat do not reach the daemon.
  EXPECT_EQ(daemon->Opens(), 2);
}

// A process group of its own whose leader carries `marker` the way a
// worker does.
pid_t spawnWorker(const std::string& marker) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means the child's own pid becomes its group id, so the returned pid can stand in the
  // journal as PGID.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // The marker is the only variable in the child's environment; it is what tells this group from a
  // stranger's that got the same id.
  std::string var = std::string(platform::kMarkerVar) + "=" + marker;
  char* env[] = {var.data(), nullptr};
  char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"),
                  nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, "/bin/sleep", nullptr, &attr, argv, env);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// The journal is written as a run cut off mid-turn would leave it, with the last record of each
// turn still running. On start the seat has to find both turns, kill only the group that is really
// its worker's, and close both with a failed record.
TEST_F(SupervisorTest, OrphansOfAnEarlierRunAreKilledAndMarkedFailed) {
  pid_t worker = spawnWorker("a/42");
  ASSERT_GT(worker, 0);
  {
    auto j = journal::Journal::Open(opts.StateDir, "a", &clock);
    ASSERT_TRUE(j);
    // Add returns an Error, which is true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE((*j)->Add({.Seq = 42,
                            .MsgID = "m42",
                            .State = "started",
                            .Marker = "a/42",
                            .ThreadID = "t1"}));
    ASSERT_FALSE((*j)->Add({.Seq = 42,
                            .MsgID = "m42",
                            .State = "running",
                            .PGID = worker,
                            .Marker = "a/42",
                            .ThreadID = "t1"}));
    // A stranger now holds a group id the journal names: never killed.
    ASSERT_FALSE((*j)->Add({.Seq = 7,
                            .MsgID = "m7",
                            .State = "running",
                            .PGID = getpid(),
                            .Marker = "a/7"}));
    ASSERT_FALSE((*j)->Close());
  }
  // Reaped as soon as it dies, so that its group is gone at once.
  int status = 0;
  std::thread reaper([&] { waitpid(worker, &status, 0); });
  Start({TestManifest("a")});
  ASSERT_TRUE(WaitRecords("a turn of a previous run did not finish", 2));
  // The reaper writes status, so it is read only after the join; death by a signal shows that
  // sleep did not end by itself.
  reaper.join();
  EXPECT_TRUE(WIFSIGNALED(status));

  std::map<std::string, std::string> lines;
  for (auto& l : Records("a turn of a previous run did not finish")) {
    EXPECT_THAT(l, HasSubstr("level=WARN"));
    lines[LogAttr(l, "msg_id")] = l;
  }
  EXPECT_THAT(lines["m42"], HasSubstr("seat=a seq=42 msg_id=m42 pgid=" +
                                      std::to_string(worker) + " killed=true"));
  EXPECT_THAT(lines["m7"], HasSubstr(" killed=false"));
  Stop();

  // Read again from disk after Stop, so the failed records are shown to have been written, not
  // just held by the seat.
  auto j = journal::Journal::Open(opts.StateDir, "a", &clock);
  ASSERT_TRUE(j);
  for (const char* id : {"m42", "m7"}) {
    auto last = (*j)->Last(id);
    ASSERT_TRUE(last) << id;
    EXPECT_EQ(last->State, "failed") << id;
  }
  EXPECT_EQ((*j)->Last("m42")->ThreadID, "t1");
  // With no orphan left, another start would not report these turns again.
  EXPECT_TRUE((*j)->Orphans().empty());
}

TEST_F(SupervisorTest, SessionOpensAreRetriedWithGrowingPauses) {
  struct Case {
    std::string code;
    std::string msg;
  } cases[] = {
      {"seat_busy",
       "the seat has another live session on this machine (409): waiting "
       "for it to end"},
      {"seat_unsupported",
       "the registrar has no seat form yet (platform seats Phase 0)"},
      {"denied", "cannot open the seat session"},
  };
  std::vector<Error> errs;
  for (auto& c : cases) {
    for (int i = 0; i < 3; i++)
      errs.push_back(testing::Refused("session", c.code));
  }
  errs.push_back(Errorf("dial: %w", daemonclient::ErrDaemonNotRunning));
  daemon->FailOpens(errs);
  Start({TestManifest("a")});
  ASSERT_TRUE(WaitRecords("seat session open"));
  // Three refusals for each of three codes, then a dial error: ten failures, so the eleventh
  // attempt opens.
  EXPECT_EQ(daemon->OpenAttempts(), 11);

  std::vector<Duration> pauses;
  for (auto& c : cases) {
    auto recs = Records(c.msg);
    ASSERT_GE(recs.size(), 3u) << c.code;
    for (auto& l : recs) {
      EXPECT_THAT(l, HasSubstr("level=WARN msg="));
      EXPECT_EQ(LogAttr(l, "seat"), "a");
    }
  }
  auto generic = Records("cannot open the seat session");
  // Three denied and the dial error, which has no message of its own.
  ASSERT_EQ(generic.size(), 4u);
  EXPECT_THAT(generic[0], HasSubstr("err=\"daemon session: no (denied)\""));
  // Every attempt's pause, in order: they double up to the ceiling, each
  // drawn between half its step and the step.
  std::string all = logs.str();
  for (size_t at = all.find(" retry_in="); at != std::string::npos;
       at = all.find(" retry_in=", at + 1)) {
    // The key with its leading space and equals sign is 10 characters, so the value starts at at +
    // 10 and runs to the next space or line end.
    size_t end = all.find_first_of(" \n", at + 10);
    auto d = ParseDuration(all.substr(at + 10, end - at - 10));
    ASSERT_TRUE(d);
    pauses.push_back(*d);
  }
  ASSERT_EQ(pauses.size(), 10u);
  for (size_t i = 0; i < pauses.size(); i++) {
    // Steps of 10, 20, 40 and then 80 ms for the rest; the inner min bounds the shift.
    Duration step =
        std::min<Duration>(10ms * (1 << std::min<size_t>(i, 10)), 80ms);
    EXPECT_GE(pauses[i], step / 2) << i;
    EXPECT_LE(pauses[i], step) << i;
  }
  // Holds whatever is drawn: the fourth pause is at least 40 ms, the first at most 10 ms.
  EXPECT_GT(pauses[3], pauses[0]);
}

TEST_F(SupervisorTest, ALostSessionIsReopened) {
  Start({TestManifest("a")});
  ASSERT_TRUE(WaitRecords("seat session open"));
  // Ends the session from the daemon's side, which the seat meets as a loss and not as a shutdown.
  daemon->EndSessions();
  ASSERT_TRUE(WaitRecords("seat session open", 2));
  auto lost = Records("seat session lost: reopening");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_THAT(lost[0],
              HasSubstr("\" seat=a err=\"the seat session ended\" retry_in="));
  EXPECT_EQ(daemon->Opens(), 2);
  // The reopened session is served: status goes out under it.
  ASSERT_TRUE(WaitStatuses(2));
  Stop();
  EXPECT_FALSE(runErr);
}

TEST_F(SupervisorTest, ShutdownWhileNoSessionOpens) {
  daemon->FailOpens(std::vector<Error>(
      1000, Errorf("dial: %w", daemonclient::ErrDaemonNotRunning)));
  // A retry pause is drawn between half the step and the step, so here it lasts at least 30
  // minutes: Stop returns in time only because the shutdown wakes the wait.
  opts.BackoffMin = 1h;
  opts.BackoffMax = 1h;
  Start({TestManifest("a")});
  ASSERT_TRUE(WaitRecords("cannot open the seat session"));
  Stop();  // cuts the retry pause short
  EXPECT_FALSE(runErr);
  EXPECT_EQ(daemon->OpenAttempts(), 1);
  // publishStatusNow returns before publishing when the seat has no session, so not even an
  // offline status is sent.
  EXPECT_TRUE(Statuses().empty());
  EXPECT_EQ(Records("supervisor stopped").size(), 1u);
}

TEST_F(SupervisorTest, TwoHundredSeatsStartAndStop) {
  std::vector<config::Manifest> many;
  for (int i = 0; i < 200; i++)
    many.push_back(TestManifest("s" + std::to_string(i)));
  Start(many);
  ASSERT_TRUE(WaitRecords("seat session open", 200));
  ASSERT_TRUE(WaitStatuses(200));
  Stop();
  EXPECT_FALSE(runErr);
  EXPECT_EQ(Records("seat closed").size(), 200u);
  // Only the offline ones are counted exactly, one per seat at its end; how many others go out
  // depends on timing.
  size_t offline = 0;
  for (auto& p : Statuses()) {
    if (p.Data.find("\"state\":\"offline\"") != std::string::npos) offline++;
  }
  EXPECT_EQ(offline, 200u);
}

}  // namespace
}  // namespace truvel::supervisor
