// truvel-runtime run against the real truvel daemon, both as processes: the
// seats' sessions open and show, their status reaches the daemon's stream,
// SIGTERM ends the runtime with "offline" said, and a daemon that is killed
// and started again gets every seat's session back.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit/stack_fixture.h"

using namespace std::chrono_literals;

namespace {

using truvel::testkit::Eventually;

// Two exec seats, alpha and beta, are watched from outside while the daemon and the runtime run as
// separate processes. What the runtime does is seen through the daemon's open sessions, the status
// messages in its stream, the commands' output and the runtime's log. Sessions open and close some
// time after a process starts or stops, so the tests poll for them with a limit. The first test
// follows a normal run to its end on SIGTERM; the second takes the daemon away from under a
// running runtime.
class RunWithDaemon : public truvel::testkit::StackTest {
 protected:
  void SetUp() override {
    for (const char* seat : {"alpha", "beta"}) {
      WriteSeat(seat, std::string("version: 1\nseat: ") + seat +
                          "\nscope: tests\ndriver:\n  kind: exec\n  command: " +
                          truvel::testkit::Agent("echo_stdin.sh") +
                          "\nworkspace: " + dir + "/ws\n");
    }
  }
  // This hides the base class's method of the same name, so the base has to be named to reach it.
  void StartRuntime() { StackTest::StartRuntime({.debug = false}); }
  bool BothOpen() {
    // The sets must be equal: a missing seat or an unexpected one both count as not yet open.
    return OpenSeats() == std::set<std::string>{"alpha", "beta"};
  }
  // The newest status of `seat` in the daemon's stream, as JSON text.
  std::string Status(const std::string& seat) {
    auto s = Read("seats.local." + seat + ".status");
    // No status yet gives an empty text, in which the callers' searches find nothing, so they can
    // poll from the start.
    return s.empty() ? "" : s.back().data;
  }
  // A command that ends 0.
  truvel::testkit::Ran Command(const std::string& program,
                               const std::vector<std::string>& args) {
    auto r = Cli(program, args);
    // A failed command is recorded but does not stop the test, and its output is still returned.
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
};

TEST_F(RunWithDaemon, SessionsOpenStatusFlowsAndSigtermSaysOffline) {
  StartDaemon();
  StartRuntime();
  ASSERT_TRUE(Eventually([&] { return BothOpen(); }, 30s)) << RuntimeLog();

  auto status = Command("truvel", {"status"});
  EXPECT_NE(status.out.find("alpha"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("beta"), std::string::npos) << status.out;
  auto seats =
      Command("truvel-runtime", {"seats", "--config-dir", dir + "/seats"});
  for (const char* s : {"alpha", "beta"}) {
    std::string out = seats.out;
    size_t row = out.find(std::string("\n") + s + " ");
    ASSERT_NE(row, std::string::npos) << out;
    std::string line = out.substr(row + 1, out.find('\n', row + 1) - row - 1);
    EXPECT_NE(line.find(" open "), std::string::npos) << line;
  }

  for (const char* s : {"alpha", "beta"}) {
    ASSERT_TRUE(Eventually(
        [&] {
          return Status(s).find("\"state\":\"idle\"") != std::string::npos;
        },
        30s))
        << s;
    std::string st = Status(s);
    EXPECT_EQ(st.rfind("{\"tenant\":", 0), 0u) << st;
    EXPECT_NE(st.find("\"env\":\"local\",\"seat\":\"" + std::string(s) +
                      "\",\"state\":\"idle\",\"since\":\""),
              std::string::npos)
        << st;
  }

  runtime->Signal(SIGTERM);
  EXPECT_EQ(runtime->Wait(), 0) << RuntimeLog();
  for (const char* s : {"alpha", "beta"}) {
    EXPECT_NE(Status(s).find("\"state\":\"offline\""), std::string::npos)
        << Status(s);
  }
  EXPECT_TRUE(Eventually([&] { return OpenSeats().empty(); }, 30s));

  std::string err = RuntimeLog();
  std::istringstream lines(err);
  for (std::string l; std::getline(lines, l);) {
    EXPECT_EQ(l.rfind("time=", 0), 0u) << l;
  }
  EXPECT_NE(err.find("msg=\"seat closed\" seat=alpha"), std::string::npos);
  EXPECT_NE(err.find("msg=\"supervisor stopped\""), std::string::npos);
}

TEST_F(RunWithDaemon, SeatsReopenTheirSessionsWhenTheDaemonComesBack) {
  StartDaemon();
  StartRuntime();
  ASSERT_TRUE(Eventually([&] { return BothOpen(); }, 30s)) << RuntimeLog();
  daemon->Signal(SIGKILL);
  ASSERT_EQ(daemon->Wait(), 128 + SIGKILL);
  ASSERT_TRUE(Eventually(
      [&] {
        return RuntimeLog().find("seat session lost: reopening") !=
               std::string::npos;
      },
      30s))
      << RuntimeLog();
  StartDaemon();
  ASSERT_TRUE(Eventually([&] { return BothOpen(); }, 60s)) << RuntimeLog();
  runtime->Signal(SIGTERM);
  EXPECT_EQ(runtime->Wait(), 0) << RuntimeLog();
}

}  // namespace
