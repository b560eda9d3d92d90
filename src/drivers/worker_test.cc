/*
 * Checks the text shortening, the sinks, the worker environment and the exit errors on fixed
 * values first, then runs scripts through proc with a real process launcher. The ProcRun tests get
 * their proc from Make, change its manifest where needed, and compare the Output or the Spec with
 * exact values. SampleTurn supplies the same turn to the environment tests and the Spec test, so a
 * field that lands in the wrong variable shows up as a mismatch.
 */
#include "drivers/worker.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/writer.h"
#include "drivers/exit_error.h"
#include "drivers/shorten.h"
#include "drivers/sinks.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/agents/records.h"
#include "kit/wait.h"
#include "platform/proc_launcher.h"

namespace truvel::drivers {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using testkit::Agent;
using testkit::SplitNul;

TEST(Shorten, Conventions) {
  const std::string e = "\u2026";
  // Counted in bytes: the line feed is 1, the ellipsis 3 in UTF-8 and " (truncated)" 12.
  EXPECT_EQ(kTruncationNote.size(), 16u);
  struct Case {
    std::string in;
    size_t n;
    std::string cut, shortened, tailed;
  };
  const Case cases[] = {
      {"abcdef", 6, "abcdef", "abcdef", "abcdef"},
      {"abcdef", 4, "abcd\n\u2026 (truncated)", "abcd" + e, e + "cdef"},
      {"", 0, "", "", ""},
      // Cuts count bytes and may split a character.
      {"h\u00e9llo", 2, "h\xc3\n\u2026 (truncated)", "h\xc3" + e, e + "lo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutWithNote(c.in, c.n), c.cut) << c.in;
    EXPECT_EQ(ShortenEllipsis(c.in, c.n), c.shortened) << c.in;
    EXPECT_EQ(TailEllipsis(c.in, c.n), c.tailed) << c.in;
  }
}

// Error converts to true when it holds a failure, so EXPECT_FALSE on a Write means that it
// succeeded, even where bytes were dropped.
TEST(Sinks, CappedAndTail) {
  capped c(5);
  EXPECT_FALSE(c.Write("abc"));
  EXPECT_FALSE(c.dropped());
  // Room is left for 2 of the 4 bytes: "de" is kept, "fg" sets dropped, and the next write finds
  // no room at all.
  EXPECT_FALSE(c.Write("defg"));
  EXPECT_FALSE(c.Write("h"));
  EXPECT_EQ(c.bytes(), "abcde");
  EXPECT_TRUE(c.dropped());

  tail t(4);
  EXPECT_FALSE(t.Write("ab"));
  EXPECT_EQ(t.text(), "ab");
  // Exactly n bytes take the replacing branch, so nothing of "ab" remains.
  EXPECT_FALSE(t.Write("cdef"));
  EXPECT_EQ(t.text(), "cdef");
  EXPECT_FALSE(t.Write("0123456789"));
  EXPECT_EQ(t.text(), "6789");
  // This takes the appending branch: "6789x" is one byte too long and loses its first.
  EXPECT_FALSE(t.Write("x"));
  EXPECT_EQ(t.text(), "789x");
}

Turn SampleTurn() {
  Turn t;
  // Filled by position, so the order must follow the fields of Session: the third value is Socket
  // and the last is DaemonSocket. The values all differ, which lets the test below notice a swap.
  t.Session = {"sess-1",
               "spiffe://t/seat/mail",
               "/run/w.sock",
               "team",
               "acme",
               "mail",
               "prod",
               "in.mail",
               "/run/truvel.sock"};
  t.MsgID = "inbox.7";
  t.Delivered = 2;
  t.Inbox.ThreadID = "th-1";
  t.Inbox.EnvID = "env-9";
  t.Inbox.URL = "https://x/y";
  return t;
}

TEST(WorkerEnv, KeepsSelectedInheritedThenSessionThenManifest) {
  config::Manifest m;
  m.Env = {{"HOME", "/seat/home"}, {"EXTRA", "1"}};
  std::vector<std::string> inherited = {
      "SSH_AUTH_SOCK=/tmp/a",
      "PATH=/bin",
      "LANGUAGE=de",
      "LC_ALL=C.UTF-8",
      "HOME=/root",
      "TERM=xterm",
      "PATHX=no",
      "LC_=yes",
      "DBUS_SESSION_BUS_ADDRESS=x",
      "TERM=dumb",
  };
  auto env = WorkerEnv(inherited, m, SampleTurn());
  // The order counts too. HOME keeps its inherited place but takes the manifest's text, the second
  // TERM replaces the first where it stood, and EXTRA, a new name, goes to the end. LANGUAGE and
  // PATHX are missing because a longer name does not match LANG or PATH.
  EXPECT_THAT(env, ElementsAreArray(std::vector<std::string>{
                       "PATH=/bin",
                       "LC_ALL=C.UTF-8",
                       "HOME=/seat/home",
                       "TERM=dumb",
                       "LC_=yes",
                       "DBUS_SESSION_BUS_ADDRESS=x",
                       "SPIFFE_ENDPOINT_SOCKET=unix:///run/w.sock",
                       "TRUVEL_SOCKET=/run/truvel.sock",
                       "TRUVEL_SESSION_ID=sess-1",
                       "TRUVEL_SPIFFE_ID=spiffe://t/seat/mail",
                       "TRUVEL_SESSION_SCOPE=team",
                       "TRUVEL_TENANT=acme",
                       "TRUVEL_SESSION_SEAT=mail",
                       "TRUVEL_SESSION_ENV=prod",
                       "TRUVEL_SEAT_INBOX=in.mail",
                       "TRUVEL_MSG_ID=inbox.7",
                       "TRUVEL_THREAD_ID=th-1",
                       "TRUVEL_ENV_ID=env-9",
                       "TRUVEL_THREAD_URL=https://x/y",
                       "TRUVEL_DELIVERED=2",
                       "EXTRA=1",
                   }));

  // A local prompt: no thread, env id or URL, still all fourteen entries.
  Turn local;
  auto bare = WorkerEnv({}, config::Manifest{}, local);
  EXPECT_THAT(
      bare,
      ElementsAre(
          "SPIFFE_ENDPOINT_SOCKET=unix://", "TRUVEL_SOCKET=",
          "TRUVEL_SESSION_ID=", "TRUVEL_SPIFFE_ID=", "TRUVEL_SESSION_SCOPE=",
          "TRUVEL_TENANT=", "TRUVEL_SESSION_SEAT=", "TRUVEL_SESSION_ENV=",
          "TRUVEL_SEAT_INBOX=", "TRUVEL_MSG_ID=", "TRUVEL_THREAD_ID=",
          "TRUVEL_ENV_ID=", "TRUVEL_THREAD_URL=", "TRUVEL_DELIVERED=0"));
}

TEST(WorkerEnv, Dedupe) {
  // "C" and "C=x" share the name C, while "=e" and "=f" share the empty name; in both pairs the
  // later text wins.
  EXPECT_THAT(dedupeEnv({"A=1", "B=2", "A=3", "C", "C=x", "=e", "=f"}),
              ElementsAre("A=3", "B=2", "C=x", "=f"));
}

TEST(ExitError, Messages) {
  // 20480 bytes, far more than the message quotes. The case below adds a line feed that has to be
  // trimmed before the last 500 bytes are taken: if it counted as one of them, K would fall out.
  std::string big(20 * 1024, 'e');
  big[big.size() - 501] = 'S';  // just outside the 500 kept
  big[big.size() - 500] = 'K';  // the first byte kept
  struct Case {
    ExitError e;
    std::string want;
  };
  const Case cases[] = {
      {{3, ""}, "worker exited 3"},
      {{3, " \n\t"}, "worker exited 3"},
      {{1, "  boom\n"}, "worker exited 1: boom"},
      {{-1, "x"}, "worker exited -1: x"},
      {{3, big + "\n"}, "worker exited 3: \u2026K" + std::string(499, 'e')},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.want);

  // Only the launcher's exit report is classified.
  Error other = Error::New("worker stopped: turn_timeout");
  EXPECT_TRUE(exitError(other, "x").SameAs(other));
  EXPECT_TRUE(exitError(Error(), "x").ok());
}

// ---- running workers through proc ----

class ProcRun : public ::testing::Test {
 protected:
  // The launcher and the proc both log into logs_, so the result must not be used after the
  // fixture is gone.
  proc Make(const std::string& command) {
    proc p;
    p.m.Driver.Kind = "exec";
    p.m.Driver.Command = command;
    p.m.Workspace = "/tmp";
    p.m.Limits.TurnTimeout = 30min;
    p.l = platform::newProcLauncher(Logger(&logs_, Level::kInfo), {}, "test",
                                    {.grace = 200ms, .every = 20ms});
    p.log = Logger(&logs_, Level::kInfo);
    return p;
  }
  StringWriter logs_;
};

TEST_F(ProcRun, StdoutIsCappedWithOneWarning) {
  proc p = Make(Agent("flood.sh"));
  // Asks for 5242880 bytes, 1048576 over the limit. Hitting the limit is not an error: the run
  // ends ok with the first 4194304 bytes.
  auto o = p.run(Context::Background(), {std::to_string(5 << 20)}, Turn{}, "");
  EXPECT_TRUE(o.Err.ok()) << o.Err.message();
  EXPECT_EQ(o.Stdout.size(), 4194304u);
  EXPECT_EQ(o.Stdout.find_first_not_of('x'), std::string::npos);
  std::string logs = logs_.str();
  EXPECT_THAT(logs, HasSubstr("level=WARN msg=\"worker stdout over the limit: "
                              "truncated\" limit=4194304\n"));
  // The first and the last match are the same one, so the warning was logged once per run and not
  // once per dropped write.
  EXPECT_EQ(logs.find("over the limit"), logs.rfind("over the limit"));
}

TEST_F(ProcRun, StderrTailAndExitCodes) {
  proc p = Make(Agent("flood.sh"));
  // 20480 bytes go to standard error and the exit code is 3. Two limits apply in turn: the sink
  // keeps the last 8192 bytes, and the message quotes the last 500 of those.
  auto o = p.run(Context::Background(), {std::to_string(20 * 1024), "err", "3"},
                 Turn{}, "");
  const ExitError* ee = As<ExitError>(o.Err);
  ASSERT_NE(ee, nullptr) << o.Err.message();
  EXPECT_EQ(ee->Code, 3);
  EXPECT_EQ(o.Stderr, std::string(8192, 'x'));
  EXPECT_EQ(o.Err.message(), "worker exited 3: \u2026" + std::string(500, 'x'));

  proc q = Make(Agent("exit_with.sh"));
  auto quiet = q.run(Context::Background(), {"3"}, Turn{}, "");
  EXPECT_EQ(quiet.Err.message(), "worker exited 3");

  // A worker that ends without an exit code of its own is expected to give Code -1, still as an
  // ExitError.
  proc k = Make(Agent("kill_self.sh"));
  auto killed = k.run(Context::Background(), {}, Turn{}, "");
  ASSERT_NE(As<ExitError>(killed.Err), nullptr);
  EXPECT_EQ(As<ExitError>(killed.Err)->Code, -1);
  EXPECT_EQ(killed.Err.message(), "worker exited -1");
}

// Only builds the Spec and launches nothing, so the command need not exist.
TEST_F(ProcRun, SpecFromManifestAndTurn) {
  proc p = Make("/opt/agent");
  p.m.Limits.CPUPercent = 150;
  p.m.Limits.MemoryBytes = 1 << 30;
  Turn t = SampleTurn();
  t.Name = "truvel-seat-mail-1";
  t.Marker = "mark-1";
  StringReader in("x");
  StringWriter out, err;
  platform::Spec s = p.spec({"--a"}, &in, t, &out, &err);
  EXPECT_EQ(s.Name, "truvel-seat-mail-1");
  EXPECT_EQ(s.Marker, "mark-1");
  EXPECT_EQ(s.Path, "/opt/agent");
  EXPECT_THAT(s.Args, ElementsAre("--a"));
  EXPECT_EQ(s.Dir, "/tmp");
  // Computed from the live environment, so the check holds wherever the test runs.
  EXPECT_EQ(s.Env, WorkerEnv(processEnv(), p.m, t));
  EXPECT_EQ(s.Stdin, &in);
  EXPECT_EQ(s.Stdout, &out);
  EXPECT_EQ(s.Stderr, &err);
  EXPECT_EQ(s.CPUPercent, 150);
  EXPECT_EQ(s.MemoryBytes, 1 << 30);
  EXPECT_EQ(s.Timeout, 30min);
}

TEST_F(ProcRun, WorkerGetsExactlyWorkerEnvAndTheMarker) {
  // Set in this process so that their absence from the worker's dump proves the filter at work,
  // and not merely that they were never there.
  ASSERT_EQ(setenv("SSH_AUTH_SOCK", "/tmp/agent.sock", 1), 0);
  ASSERT_EQ(setenv("LANGUAGE", "de", 1), 0);
  proc p = Make(Agent("env_dump.sh"));
  p.m.Env = {{"SEAT_VAR", "v"}};
  Turn t = SampleTurn();
  t.Marker = "turn-marker";
  std::vector<std::pair<int, std::string>> started;
  // run hands the launcher a callback that calls t.started, and the pair recorded here shows that
  // the group id and the turn's marker arrive together.
  t.Started = [&](int pgid, const std::string& marker) {
    started.emplace_back(pgid, marker);
  };
  auto o = p.run(Context::Background(), {}, t, "");
  ASSERT_TRUE(o.Err.ok()) << o.Err.message();
  // Built after the setenv calls, from the same environment the worker's was made from. The
  // launcher's own marker entry is expected after all of these.
  std::vector<std::string> want = WorkerEnv(processEnv(), p.m, t);
  want.push_back("TRUVEL_RUNTIME_TURN=turn-marker");
  EXPECT_EQ(SplitNul(o.Stdout), want);
  EXPECT_THAT(o.Stdout, Not(HasSubstr("SSH_AUTH_SOCK")));
  EXPECT_THAT(o.Stdout, Not(HasSubstr("LANGUAGE")));
  ASSERT_EQ(started.size(), 1u);
  // A real group id is above 1: kill takes a negated group id, and there 0 means the caller's own
  // group and -1 every process it may signal.
  EXPECT_GT(started[0].first, 1);
  EXPECT_EQ(started[0].second, "turn-marker");
  // setenv changed the whole test process, so the variables are removed for the tests that run
  // after this one.
  unsetenv("SSH_AUTH_SOCK");
  unsetenv("LANGUAGE");
}

}  // namespace
}  // namespace truvel::drivers
