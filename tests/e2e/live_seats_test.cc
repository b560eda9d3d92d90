// `truvel-runtime reload` (and SIGHUP) and `truvel-runtime ps` against the
// real daemon and runtime with exec seats: seats come, go and change while
// the others keep their sessions, attached clients and running turns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "control/client.h"
#include "message_stack.h"

namespace truvel::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The tests change manifest files under a running runtime, have it read them again, and look at
// the result from two sides: RuntimeJson asks the runtime over its control socket, Sessions asks
// the daemon. The daemon's session id is the measure of an undisturbed seat: it stays the same
// while the seat runs on and changes when the seat restarts. Wait for the seats to be open before
// taking ids to compare.
class LiveSeats : public Stack {
 protected:
  // The control socket is needed by reload, ps and attached clients alike.
  void Serve() { StartRuntime({.control = true}); }

  // Seat name to daemon session id, for the seats with an open session.
  std::map<std::string, std::string> Sessions() const {
    // Stays empty when the daemon does not answer; a seat without a session has no entry.
    std::map<std::string, std::string> out;
    auto st = client.Status(Context());
    if (st) {
      for (auto& s : st->Sessions) out[s.Seat] = s.ID;
    }
    return out;
  }
  // The sets must be equal, so this waits for seats to close as well as to open: {"beta", "gamma"}
  // is not reached while alpha is still there.
  bool WaitOpen(const std::set<std::string>& seats) {
    return testkit::Eventually([&] { return OpenSeats() == seats; }, 60s);
  }
  // `truvel-runtime <cmd> --json` on the control socket, parsed.
  Json RuntimeJson(const std::vector<std::string>& args) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--json", "--control-socket", ControlSocket()});
    testkit::Ran r = Cli("truvel-runtime", a);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. Output that does not parse gives a null Json.
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = ParseJson(r.out);
    EXPECT_TRUE(j) << r.out;
    return j ? *j : Json();
  }
  Json Reload() { return RuntimeJson({"reload"}); }
  // An exec seat's manifest as Stack::Seat writes it, with `timeout`.
  std::string Manifest(const std::string& name, const std::string& cmd,
                       const std::string& args, const std::string& timeout) {
    // The args text goes into the YAML list as it is, so the caller supplies quotes and commas.
    // Two calls that differ only in the timeout give manifests that differ in that one value.
    return "version: 1\nseat: " + name +
           "\nscope: test\ndriver:\n  kind: exec\n  command: " + cmd +
           "\n  args: [" + args + "]\nworkspace: " + dir +
           "/ws\nlimits:\n  turn_timeout: " + timeout +
           "\n  max_turns_per_hour: 3600\nack_wait: 15s\n";
  }
  std::unique_ptr<control::Client> Attach(const std::string& seat) {
    return AttachOpen(seat);
  }
  // Reads and drops events until one of the wanted type comes, so a later call cannot find those
  // skipped. It gives false once Next yields no event; a copy of the match goes to `got` if the
  // caller passed one.
  static bool Until(control::Client& c, const std::string& type,
                    control::Event* got = nullptr) {
    for (;;) {
      auto e = c.Next();
      if (!e) return false;
      if (e->Type == type) {
        if (got) *got = *e;
        return true;
      }
    }
  }
};

TEST_F(LiveSeats, ANewManifestAndSighupStartTheSeat) {
  StartDaemon();
  Seat("alpha", "answer.sh");
  Serve();
  ASSERT_TRUE(WaitOpen({"alpha"}));
  auto before = Sessions();

  Seat("beta", "answer.sh");
  // A signal brings no reply, unlike the reload command, so the test has to wait for the set of
  // open seats to change.
  runtime->Signal(SIGHUP);
  ASSERT_TRUE(WaitOpen({"alpha", "beta"})) << RuntimeLog();
  Publish("beta", "m-1", "hi");
  ASSERT_TRUE(testkit::Eventually([&] { return Answers("beta").size() == 1; }));
  EXPECT_EQ(Answers("beta")[0].json.value("text", ""), "answer to m-1");
  // The same session id: reading the seats again did not restart the one whose file had not
  // changed.
  EXPECT_EQ(Sessions()["alpha"], before["alpha"]);
  EXPECT_EQ(StopRuntime(), 0);
}

TEST_F(LiveSeats, ARemovedSeatFinishesItsTurnAndTheOthersRunOn) {
  std::string x = dir + "/x";
  std::filesystem::create_directories(x);
  StartDaemon();
  // The folder paces alpha's worker: the worker notes its start in x/order, and its turn is held
  // until the test creates x/go.
  Seat("alpha", "exclusive.sh", {x});
  Seat("beta", "answer.sh");
  Seat("gamma", "answer.sh");
  Serve();
  ASSERT_TRUE(WaitOpen({"alpha", "beta", "gamma"}));
  auto c = Attach("beta");
  ASSERT_TRUE(c);
  auto before = Sessions();

  Publish("alpha", "m-1", "slow");
  // The turn must be under way before the manifest goes, or the reload might find alpha idle and
  // have nothing to wait for.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return ReadFile(x + "/order").find("start m-1") == 0; }));
  std::filesystem::remove(dir + "/seats/alpha.yaml");
  // The reply waits for alpha's drain: its turn is let finish.
  auto reload =
      StartCli("truvel-runtime",
               {"reload", "--json", "--control-socket", ControlSocket()});
  // Reload runs in the background because of this line: it waits for a turn that ends only once
  // this file exists, so a blocking call before it would never come back.
  std::ofstream(x + "/go") << "";
  ASSERT_EQ(reload->Wait(60s), 0);
  auto rep = ParseJson(reload->Out());
  ASSERT_TRUE(rep);
  EXPECT_EQ((*rep)["stopped"], Json::array({"alpha"}));
  EXPECT_EQ((*rep)["started"], Json::array());
  EXPECT_EQ((*rep)["restarted"], Json::array());

  ASSERT_TRUE(
      testkit::Eventually([&] { return Answers("alpha").size() == 1; }));
  EXPECT_EQ(Answers("alpha")[0].json.value("text", ""), "answer to m-1");
  // The message was also settled, not just answered: the seat's removal did not cut the turn off
  // before its ack.
  EXPECT_THAT(JournalSteps("alpha", "m-1"), testing::Contains("acked"));
  ASSERT_TRUE(WaitOpen({"beta", "gamma"}));
  auto after = Sessions();
  EXPECT_EQ(after["beta"], before["beta"]);
  EXPECT_EQ(after["gamma"], before["gamma"]);

  // beta's client never noticed: it prompts and is answered.
  ASSERT_FALSE(c->Prompt("still there?"));
  // The client was attached before the reload, so this turn runs over a connection that has lived
  // through it.
  control::Event fin;
  ASSERT_TRUE(Until(*c, "turn.finished", &fin));
  EXPECT_EQ(fin.Kind, "done");
  EXPECT_EQ(StopRuntime(), 0);
}

TEST_F(LiveSeats, AChangedTurnTimeoutRestartsTheSeatWithTheNewLimit) {
  StartDaemon();
  std::string cmd = testkit::Agent("answer.sh");
  // The worker is told to take 30 seconds, which the first limit of one minute allows and the
  // later one of one second does not.
  WriteSeat("slow", Manifest("slow", cmd, "\"30\"", "1m"));
  Seat("other", "answer.sh");
  Serve();
  ASSERT_TRUE(WaitOpen({"slow", "other"}));
  auto before = Sessions();

  WriteSeat("slow", Manifest("slow", cmd, "\"30\"", "1s"));
  Json rep = Reload();
  EXPECT_EQ(rep["restarted"], Json::array({"slow"}));
  EXPECT_EQ(rep["started"], Json::array());
  EXPECT_EQ(rep["stopped"], Json::array());
  ASSERT_TRUE(WaitOpen({"slow", "other"}));
  EXPECT_EQ(Sessions()["other"], before["other"]);
  // A restart opens a new session, so here the id has to differ, while the untouched seat above
  // keeps its own.
  EXPECT_NE(Sessions()["slow"], before["slow"]);

  // The worker would take 30s; the new limit ends its turn long before.
  Publish("slow", "m-1", "take your time");
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        // Looks for the step anywhere in the list, since others may follow it. The wait of 25
        // seconds is shorter than the worker's 30, so a failure seen in time comes from the limit
        // and not from the worker's own end.
        auto steps = JournalSteps("slow", "m-1");
        return std::find(steps.begin(), steps.end(), "failed") != steps.end();
      },
      25s))
      << RuntimeLog();

  // Written again unchanged: nothing restarts.
  WriteSeat("slow", Manifest("slow", cmd, "\"30\"", "1s"));
  // The file was written anew with the same text: what counts is the content, not the writing.
  rep = Reload();
  EXPECT_EQ(rep["restarted"], Json::array());
  EXPECT_EQ(StopRuntime(), 0);
}

TEST_F(LiveSeats, AnInvalidNewFileIsRefusedAndChangesNothing) {
  StartDaemon();
  Seat("alpha", "answer.sh");
  Serve();
  ASSERT_TRUE(WaitOpen({"alpha"}));
  auto before = Sessions();

  WriteSeat("broken", "version: 1\nseat: broken\ndriver:\n  kind: nope\n");
  // A refused file does not make the command fail: RuntimeJson expects exit status 0, and the
  // refusal is an entry in the report.
  Json rep = Reload();
  ASSERT_EQ(rep["refused"].size(), 1u);
  EXPECT_EQ(rep["refused"][0].value("file", ""), dir + "/seats/broken.yaml");
  EXPECT_EQ(rep["started"], Json::array());
  EXPECT_EQ(rep["stopped"], Json::array());
  EXPECT_EQ(rep["restarted"], Json::array());
  EXPECT_THAT(RuntimeLog(),
              HasSubstr("msg=\"seat manifest refused: that seat stays "
                        "closed\" file=" +
                        dir + "/seats/broken.yaml"));
  // Compares the whole map: alpha keeps its session, and the broken seat has none.
  EXPECT_EQ(Sessions(), before);
  EXPECT_EQ(StopRuntime(), 0);
}

TEST_F(LiveSeats, PsShowsTheRunningTurn) {
  std::string x = dir + "/x";
  std::filesystem::create_directories(x);
  StartDaemon();
  Seat("alpha", "exclusive.sh", {x});
  Seat("beta", "answer.sh");
  Serve();
  ASSERT_TRUE(WaitOpen({"alpha", "beta"}));
  Publish("alpha", "m-1", "slow");
  // Without this wait ps could run before the worker does, and alpha would not yet be busy.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return ReadFile(x + "/order").find("start m-1") == 0; }));

  Json rows = RuntimeJson({"ps"});
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  const Json& a = rows[0];
  EXPECT_EQ(a.value("seat", ""), "alpha");
  EXPECT_EQ(a.value("state", ""), "busy");
  EXPECT_EQ(a.value("turn", ""), "m-1");
  EXPECT_EQ(a.value("source", ""), "inbox");
  // The default of -1 makes a missing key fail the check, as a default of 0 would not.
  EXPECT_GE(a.value("turn_age", -1.0), 0.0);
  EXPECT_EQ(a.value("session", ""), "open");
  EXPECT_EQ(a.value("max_turns_per_hour", 0), 3600);
  EXPECT_EQ(rows[1].value("seat", ""), "beta");
  EXPECT_EQ(rows[1].value("state", ""), "idle");
  // The default "x" tells a missing key from an empty one: an idle seat must still have the field,
  // with nothing in it.
  EXPECT_EQ(rows[1].value("turn", "x"), "");

  // A seat named alone; the table form names the turn too.
  rows = RuntimeJson({"ps", "beta"});
  ASSERT_EQ(rows.size(), 1u);
  testkit::Ran t =
      Cli("truvel-runtime", {"ps", "--control-socket", ControlSocket()});
  EXPECT_EQ(t.status, 0);
  // Stops before the turn's age, which differs from run to run.
  EXPECT_THAT(t.out, HasSubstr("m-1 (inbox, "));

  // Lets the held turn finish, so that the runtime is stopped with alpha's message answered.
  std::ofstream(x + "/go") << "";
  ASSERT_TRUE(
      testkit::Eventually([&] { return Answers("alpha").size() == 1; }));
  EXPECT_EQ(StopRuntime(), 0);
}

TEST_F(LiveSeats, WatchWritesOneDocumentPerLineUntilInterrupted) {
  StartDaemon();
  Seat("alpha", "answer.sh");
  Serve();
  ASSERT_TRUE(WaitOpen({"alpha"}));
  auto watch = StartCli(
      "truvel-runtime",
      {"ps", "--watch", "--json", "--control-socket", ControlSocket()});
  // Not a terminal: one compact array per redraw, nothing to clear.
  ASSERT_TRUE(testkit::Eventually([&] {
    // Two line ends mean at least two redraws, so the command does repeat and has not written once
    // and stopped.
    std::string out = watch->Out();
    return std::count(out.begin(), out.end(), '\n') >= 2;
  }));
  watch->Signal(SIGINT);
  EXPECT_EQ(watch->Wait(20s), 0);
  // Read only after the process has ended, so the output is complete. A last line cut short by the
  // interrupt would fail to parse below.
  std::istringstream lines(watch->Out());
  for (std::string line; std::getline(lines, line);) {
    auto j = ParseJson(line);
    ASSERT_TRUE(j && j->is_array() && j->size() == 1u) << line;
    EXPECT_EQ((*j)[0].value("seat", ""), "alpha");
  }
  // No escape character anywhere: output that goes to a pipe carries no terminal control
  // sequences.
  EXPECT_EQ(watch->Out().find('\x1b'), std::string::npos);
  EXPECT_EQ(StopRuntime(), 0);
}

TEST_F(LiveSeats, WithoutARuntimeBothSaySoAndFail) {
  // Neither a daemon nor a runtime is started, and the socket's folder does not exist. Both
  // commands must fail with the message on stderr and leave stdout empty.
  for (const char* cmd : {"ps", "reload"}) {
    testkit::Ran r = Cli("truvel-runtime",
                         {cmd, "--control-socket", dir + "/none/runtime.sock"});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_THAT(r.err, HasSubstr("truvel-runtime is not running here")) << cmd;
    EXPECT_THAT(r.out, IsEmpty()) << cmd;
  }
}

}  // namespace
}  // namespace truvel::e2e
