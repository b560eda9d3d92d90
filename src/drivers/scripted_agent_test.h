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
#include <vector>

#include "base/log.h"
#include "base/writer.h"
#include "drivers/driver.h"
#include "gtest/gtest.h"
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
    return split(Get(RunFile(n, "args")));
  }
  std::vector<std::string> Env(int n) const {
    return split(Get(RunFile(n, "env")));
  }
  std::string Stdin(int n) const { return Get(RunFile(n, "stdin")); }

  static std::string RunFile(int n, const char* what) {
    return "run." + std::to_string(n) + "." + what;
  }
  static std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
      size_t nul = s.find('\0', at);
      if (nul == std::string::npos) nul = s.size();
      out.push_back(s.substr(at, nul - at));
      at = nul + 1;
    }
    return out;
  }

  std::string dir_;
  StringWriter logs_;
  StringWriter launcherLogs_;
};

}  // namespace truvel::drivers
