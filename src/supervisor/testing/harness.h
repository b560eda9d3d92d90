// A supervisor under test: a fake daemon, a fake clock, a captured log, a
// temporary state folder, and Run on a thread of its own that Stop ends as
// SIGTERM would.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/writer.h"
#include "config/manifest.h"
#include "kit/wait.h"
#include "platform/launcher.h"
#include "supervisor/seat.h"
#include "supervisor/supervisor.h"
#include "supervisor/testing/common.h"
#include "supervisor/testing/fake_daemon.h"

namespace truvel::supervisor::testing {

using namespace std::chrono_literals;

// A driver whose turns answer at once with the prompt.
class EchoDriver : public drivers::Driver {
 public:
  std::string Kind() const override { return "exec"; }
  truvel::Result<drivers::Result> Turn(const Context&,
                                       drivers::Turn t) override {
    return drivers::Result{.Kind = "done", .Text = t.Inbox.Text};
  }
};

class Harness : public ::testing::Test {
 protected:
  Harness() : clock(FromUnix(1767225600)) {
    char tmpl[] = "/tmp/supervisor-test-XXXXXX";
    dir = mkdtemp(tmpl);
    opts.Daemon = daemon;
    opts.Launcher = platform::NewLauncher(Logger());
    opts.StateDir = dir + "/state";
    opts.Log = Logger(&logs, Level::kDebug, &clock);
    opts.Now = &clock;
    opts.BackoffMin = 10ms;
    opts.BackoffMax = 80ms;
    opts.DrainTimeout = 5s;
    opts.NewDriver = [](const config::Manifest&,
                        std::shared_ptr<platform::Launcher>,
                        Logger) -> Result<std::shared_ptr<drivers::Driver>> {
      return std::make_shared<EchoDriver>();
    };
  }
  ~Harness() override {
    Stop();
    std::filesystem::remove_all(dir);
  }

  // Starts the supervisor on `manifests`.
  void Start(std::vector<config::Manifest> manifests) {
    auto made = New(opts);
    ASSERT_TRUE(made) << made.error().message();
    sup = std::move(*made);
    ms = std::move(manifests);
    auto [ctx, cancel] = WithCancel(Context());
    shutdown = ctx;
    term = cancel;
    runner = std::thread([this] { runErr = sup->Run(shutdown, ms); });
  }
  // Cancels the shutdown signal and waits for Run to return.
  void Stop() {
    if (!runner.joinable()) return;
    term(Error::New("signal: terminated"));
    runner.join();
  }

  // The log lines whose message is `msg`.
  std::vector<std::string> Records(const std::string& msg) const {
    return LogRecords(logs.str(), msg);
  }
  bool WaitRecords(const std::string& msg, size_t n = 1) const {
    return testkit::Eventually([&] { return Records(msg).size() >= n; });
  }
  // The running seat `name`, once it runs.
  std::shared_ptr<seat> Seat(const std::string& name) {
    std::shared_ptr<seat> s;
    testkit::Eventually([&] {
      auto r = sup->seat(name);
      if (r) s = *r;
      return bool(r);
    });
    return s;
  }
  // The status publications so far.
  std::vector<dc::PublishRequest> Statuses() const {
    std::vector<dc::PublishRequest> out;
    for (auto& p : daemon->Publishes()) {
      if (p.Subject.ends_with(".status")) out.push_back(p);
    }
    return out;
  }
  bool WaitStatuses(size_t n) const {
    return testkit::Eventually([&] { return Statuses().size() >= n; });
  }

  std::string dir;
  FakeClock clock;
  StringWriter logs;
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  Options opts;
  std::unique_ptr<Supervisor> sup;
  std::vector<config::Manifest> ms;
  Context shutdown;
  CancelFunc term;
  std::thread runner;
  Error runErr;
};

}  // namespace truvel::supervisor::testing
