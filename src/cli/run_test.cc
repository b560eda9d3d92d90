#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "base/chan.h"
#include "base/log.h"
#include "cli/main.h"
#include "cli/testutil.h"
#include "cli/usage.h"
#include "kit/wait.h"

namespace truvel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::TempDir;

// run with its own signal watch: Stop stands for SIGTERM.
class RunCmd : public ::testing::Test {
 protected:
  RunCmd() {
    // The state folder moves into the scratch folder, which is why the startup record is expected
    // to show state_dir under tmp.
    setenv("XDG_STATE_HOME", (tmp.path() + "/state").c_str(), 1);
    seats = tmp.path() + "/seats";
    std::filesystem::create_directories(seats);
    std::filesystem::create_directories(tmp.path() + "/ws");
  }
  ~RunCmd() override {
    // A test that leaves early through an ASSERT still has its thread running. It must be joined
    // before the members it uses go away, and a std::thread destroyed while joinable ends the
    // whole process. The variable is unset only after that, when the command no longer runs.
    Stop();
    unsetenv("XDG_STATE_HOME");
  }

  void Seat(const std::string& name) {
    tmp.Write("seats/" + name + ".yaml",
              testutil::Manifest(name, tmp.path() + "/ws"));
  }
  void Refused(const std::string& file) {
    tmp.Write("seats/" + file, "version: 1\nseat: Bad Name\n");
  }
  // The arguments after "run", with the folder and a daemon that never
  // answers unless given.
  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> a{"run", "--config-dir", seats, "--socket",
                               tmp.path() + "/none/daemon.sock"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  void Start(std::vector<std::string> extra) {
    Env env;
    env.Stdout = out;
    env.Stderr = err;
    env.Stdin = std::make_shared<StringReader>("");
    env.Signals = [this](const Context& parent) {
      auto [ctx, cancel] = WithCancel(parent);
      term = cancel;
      started.Fire();
      return std::pair<Context, std::function<void()>>(
          ctx, [this] { stopped = true; });
    };
    runner = std::thread([this, args = Args(std::move(extra)), env] {
      code = Main(Context(), args, env);
    });
  }
  // Waits for the command to end (after "SIGTERM" when it got that far).
  int Stop() {
    if (!runner.joinable()) return code;
    // A command that failed before it watched for signals ends by itself.
    auto [limit, cancel] = WithTimeout(Context(), std::chrono::seconds(30));
    if (!started.Wait(limit)) term();
    cancel();
    runner.join();
    return code;
  }
  int RunToEnd(std::vector<std::string> extra) {
    Env env;
    env.Stdout = out;
    env.Stderr = err;
    env.Stdin = std::make_shared<StringReader>("");
    return Main(Context(), Args(std::move(extra)), env);
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> v;
    std::string all = err->str();
    for (size_t s = 0, e; s < all.size(); s = e + 1) {
      e = all.find('\n', s);
      if (e == std::string::npos) e = all.size();
      v.push_back(all.substr(s, e - s));
    }
    return v;
  }
  // The index of the first line holding `text`, or -1.
  int Find(const std::string& text) const {
    auto v = Lines();
    for (size_t i = 0; i < v.size(); i++) {
      if (v[i].find(text) != std::string::npos) return int(i);
    }
    return -1;
  }
  bool WaitFor(const std::string& text) {
    return testkit::Eventually([&] { return Find(text) >= 0; });
  }

  TempDir tmp;
  std::string seats;
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
  std::thread runner;
  Signal started;
  CancelFunc term;
  std::atomic<bool> stopped{false};
  int code = -1;
};

TEST_F(RunCmd, UsageErrors) {
  Seat("a");
  Refused("bad.yaml");
  struct Case {
    std::vector<std::string> args;
    std::string msg;
    bool readsManifests;  // whether the refusal was logged first
  } cases[] = {
      {{"extra"}, "run takes no arguments", false},
      {{"--log-level", "verbose"},
       "--log-level \"verbose\": debug, info, warn or error",
       false},
      {{"--log-level", "warn+x"},
       "--log-level \"warn+x\": debug, info, warn or error",
       false},
      {{"--no-control", "--control-socket", "/x.sock"},
       "--control-socket and --no-control: one or the other",
       true},
      {{"--control-socket", "run.sock"},
       "--control-socket: an absolute path",
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.msg);
    err->clear();
    EXPECT_EQ(RunToEnd(c.args), 2);
    std::string want =
        "truvel-runtime: " + c.msg + "\n\n" + std::string(kUsage);
    EXPECT_THAT(err->str(), ::testing::EndsWith(want));
    EXPECT_EQ(Find("seat manifest refused") >= 0, c.readsManifests);
    EXPECT_EQ(Find("msg=truvel-runtime"), -1);
  }
  err->clear();
  EXPECT_EQ(RunToEnd({"--drain-timeout", "soon"}), 2);
  EXPECT_THAT(err->str(), HasSubstr("--drain-timeout"));
}

TEST_F(RunCmd, Failures) {
  Refused("bad.yaml");
  Refused("worse.yaml");
  EXPECT_EQ(RunToEnd({}), 1);
  EXPECT_THAT(err->str(),
              ::testing::EndsWith("truvel-runtime: no valid seat manifest in " +
                                  seats + "\n"));
  auto lines = Lines();
  ASSERT_GE(lines.size(), 3u);
  for (int i = 0; i < 2; i++) {
    EXPECT_THAT(lines[i], HasSubstr(" level=ERROR msg=\"seat manifest refused: "
                                    "that seat stays closed\" file=" +
                                    seats + "/"));
    EXPECT_THAT(lines[i], HasSubstr(" err="));
  }

  Seat("a");
  err->clear();
  EXPECT_EQ(RunToEnd({"--seat", "a", "--seat", "c"}), 1);
  EXPECT_THAT(err->str(),
              ::testing::EndsWith("truvel-runtime: --seat c: no valid manifest "
                                  "c.yaml in " +
                                  seats + "\n"));
  EXPECT_EQ(Find("supervisor starting"), -1);

  err->clear();
  std::string missing = tmp.path() + "/missing";
  Env env;
  env.Stdout = out;
  env.Stderr = err;
  env.Stdin = std::make_shared<StringReader>("");
  EXPECT_EQ(Main(Context(), {"run", "--config-dir", missing}, env), 1);
  EXPECT_THAT(err->str(), StartsWith("truvel-runtime: seat manifests: "));
}

TEST_F(RunCmd, RunsTheValidSeatsUntilTerminated) {
  Seat("a");
  Seat("b");
  Refused("bad.yaml");
  Start({"--log-level", "INFO"});
  ASSERT_TRUE(WaitFor("msg=\"cannot open the seat session\" seat=a"));
  ASSERT_TRUE(WaitFor("msg=\"cannot open the seat session\" seat=b"));
  EXPECT_EQ(Stop(), 0);
  EXPECT_TRUE(stopped);

  int refused = Find("seat manifest refused: that seat stays closed");
  int startup = Find("msg=truvel-runtime ");
  int starting = Find("msg=\"supervisor starting\"");
  ASSERT_GE(refused, 0);
  ASSERT_GT(startup, refused);
  ASSERT_GT(starting, startup);
  std::string line = Lines()[startup];
  EXPECT_THAT(line,
              ::testing::MatchesRegex(
                  "time=[^ ]+ level=INFO msg=truvel-runtime version=[^ ]+ "
                  "config_dir=[^ ]+ daemon_socket=[^ ]+ state_dir=[^ ]+"));
  EXPECT_THAT(
      line, HasSubstr(" config_dir=" + seats + " daemon_socket=" + tmp.path() +
                      "/none/daemon.sock state_dir=" + tmp.path() +
                      "/state/truvel/runtime"));
  EXPECT_THAT(Lines()[starting], HasSubstr(" seats=2 "));
  EXPECT_GE(Find("msg=\"supervisor stopped\""), 0);
  // Every line is a log record.
  for (auto& l : Lines()) {
    if (!l.empty()) {
      EXPECT_THAT(l, StartsWith("time=")) << l;
    }
  }
}

TEST_F(RunCmd, SeatSelectsOneSeat) {
  Seat("a");
  Seat("b");
  // Naming the same seat twice selects it once, hence seats=1 below.
  Start({"--seat", "a", "--seat", "a", "--no-control", "--drain-timeout", "0"});
  ASSERT_TRUE(WaitFor("msg=\"cannot open the seat session\" seat=a"));
  EXPECT_EQ(Stop(), 0);
  EXPECT_GE(Find(" seats=1 "), 0);
  EXPECT_EQ(Find("seat=b"), -1);
}

TEST_F(RunCmd, WarnLevelHidesInfo) {
  Seat("a");
  Start({"--log-level", "WARN"});
  ASSERT_TRUE(WaitFor("msg=\"cannot open the seat session\" seat=a"));
  EXPECT_EQ(Stop(), 0);
  // Checked after Stop, so the records of the shutdown are covered too; the seat's own record
  // shows that the log was not simply empty.
  EXPECT_EQ(Find("level=INFO"), -1);
}

}  // namespace
}  // namespace truvel::cli
