// A test fixture for the drivers that run a command-line agent: a fake
// agent script (tests/kit/agents/fake_*.sh) under a real launcher, told
// through the manifest's env where to record each run and what to play.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/writer.h"
#include "drivers/driver.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/agents/records.h"
#include "kit/wait.h"
#include "platform/proc_launcher.h"

namespace truvel::drivers {

class ScriptedAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/agent.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A driver of `kind` running the fake agent `script`.
  std::shared_ptr<Driver> Make(const std::string& kind,
                               const std::string& script,
                               std::vector<std::string> args = {}) {
    using namespace std::chrono_literals;
    config::Manifest m;
    m.Seat = "mail";
    m.Driver.Kind = kind;
    m.Driver.Command = testkit::Agent(script);
    m.Driver.Args = std::move(args);
    m.Workspace = dir_;
    m.Env = {{"FAKE_AGENT_DIR", dir_}};
    m.Limits.TurnTimeout = 30min;
    auto l = platform::newProcLauncher(Logger(&launcherLogs_, Level::kInfo), {},
                                       "test", {.grace = 200ms});
    auto d = New(m, l, Logger(&logs_, Level::kDebug));
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return d ? *d : nullptr;
  }

  // What run `n` (from 1) prints and how it ends.
  void Play(int n, const std::string& out, const std::string& err = "",
            int code = 0, bool hang = false) {
    Put(std::to_string(n) + ".out", out);
    Put(std::to_string(n) + ".err", err);
    Put(std::to_string(n) + ".code", std::to_string(code));
    if (hang) Put(std::to_string(n) + ".hang", "");
  }
  // Conversations the agent knows ("sessions" for claude, "threads" for
  // codex).
  void Know(const std::string& file, const std::string& id) {
    std::ofstream(dir_ + "/" + file, std::ios::app) << id << "\n";
  }
  void Put(const std::string& name, const std::string& data) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
  }
  std::string Get(const std::string& name) const {
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& name) const {
    return std::filesystem::exists(dir_ + "/" + name);
  }

  int Runs() const {
    std::string c = Get("count");
    return c.empty() ? 0 : std::stoi(c);
  }
  // The arguments run `n` was given.
  std::vector<std::string> Args(int n) const {
    return testkit::SplitNul(Get(RunFile(n, "args")));
  }
  std::vector<std::string> Env(int n) const {
    return testkit::SplitNul(Get(RunFile(n, "env")));
  }
  std::string Stdin(int n) const { return Get(RunFile(n, "stdin")); }

  static std::string RunFile(int n, const char* what) {
    return "run." + std::to_string(n) + "." + what;
  }

  // A row of a table of turns: the agent's state and script, and what the
  // turn returns and runs.
  using Argv = std::vector<std::string>;
  struct Playback {
    std::string out, err;
    int code = 0;
  };
  struct TurnCase {
    const char* name;
    std::string resume;
    std::vector<std::string> known;  // conversations the agent knows
    std::vector<Playback> play;  // what runs 1, 2 print (else the fake's own)
    Result want;
    std::string err;  // the error's text, or its start when it ends in "*"
    std::vector<Argv> runs;  // each run's arguments after the agent's own
  };
  // The agent under test: what the table's rows share.
  struct CLIAgent {
    std::string kind, script;
    std::string known;  // the file of the conversations it knows
    Argv mine;          // the manifest's driver.args
    Argv fixed;         // what every run's arguments start with
    std::string lost;   // the warning before a second run, to resume_id=
  };

  // Runs `t` with the case's resume id in a fresh folder, as a driver of
  // `a`, and checks its result, each run's arguments, input and msg id,
  // and that the warning is logged exactly when there is a second run.
  void CheckTurn(const CLIAgent& a, const TurnCase& c, Turn t) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    logs_.clear();
    for (const auto& k : c.known) Know(a.known, k);
    for (size_t i = 0; i < c.play.size(); i++) {
      Play(int(i) + 1, c.play[i].out, c.play[i].err, c.play[i].code);
    }
    auto d = Make(a.kind, a.script, a.mine);
    ASSERT_NE(d, nullptr);
    t.ResumeID = c.resume;
    int started = 0;
    t.Started = [&](int pgid, const std::string&) {
      EXPECT_GT(pgid, 0);
      started++;
    };
    auto got = d->Turn(Context::Background(), t);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      if (c.err.ends_with("*")) {
        EXPECT_THAT(got.error().message(),
                    ::testing::StartsWith(c.err.substr(0, c.err.size() - 1)));
      } else {
        EXPECT_EQ(got.error().message(), c.err);
      }
    }
    ASSERT_EQ(Runs(), int(c.runs.size()));
    EXPECT_EQ(started, Runs());
    std::string msgID = "TRUVEL_MSG_ID=" + t.MsgID;
    for (int n = 1; n <= Runs(); n++) {
      Argv want = a.fixed;
      want.insert(want.end(), c.runs[n - 1].begin(), c.runs[n - 1].end());
      EXPECT_EQ(Args(n), want) << "run " << n;
      EXPECT_EQ(Stdin(n), t.Inbox.Text) << "run " << n;
      EXPECT_THAT(Env(n), ::testing::Contains(msgID)) << "run " << n;
    }
    EXPECT_EQ(logs_.str().find(a.lost + c.resume) != std::string::npos,
              c.runs.size() == 2)
        << logs_.str();
  }

  // Runs `t` on `d`, stopping it with `cause` once run 1 has hung.
  truvel::Result<Result> TurnStoppedOnceHung(Driver& d, const Turn& t,
                                             const Error& cause) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread stopper([&, c = cancel] {
      EXPECT_TRUE(testkit::Eventually([&] { return Exists("1.hung"); }));
      c(cause);
    });
    return d.Turn(ctx, t);
  }

  std::string dir_;
  StringWriter logs_;
  StringWriter launcherLogs_;
};

}  // namespace truvel::drivers
