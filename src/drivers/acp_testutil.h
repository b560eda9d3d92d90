// The acp driver's tests run the scripted SDK agent of tests/kit/acp as a
// real process through the real launcher. This fixture builds a driver
// around it, records what a turn reported and reads what the agent was
// sent from the agent's own log.
#pragma once

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/writer.h"
#include "drivers/acp.h"
#include "gtest/gtest.h"
#include "kit/wait.h"
#include "platform/proc_launcher.h"

namespace truvel::drivers::acptest {

using namespace std::chrono_literals;

// node on PATH, or "".
inline std::string FindNode() {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With "/a:/b" (size 5) the second entry ends at 5, so start becomes 6 and the loop ends. A
  // directory without an executable node is passed over, and the first match in PATH order wins.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string cand = p.substr(start, end - start) + "/node";
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return "";
}

inline std::string AgentScript() {
  return std::string(TRUVEL_SOURCE_DIR) + "/tests/kit/acp/agent.mjs";
}

// True only when kill reports that no process is left in the group. Any other error, such as no
// permission to signal it, counts as still there. The pgid > 1 test matters because kill(0)
// addresses the caller's own group and kill(-1) every process it may signal; so the 0 that
// LastPgid gives for "none started" is never reported gone.
inline bool GroupGone(int pgid) {
  return pgid > 1 && ::kill(-pgid, 0) != 0 && errno == ESRCH;
}

// What one turn reported through its callbacks; safe from any thread.
struct Recorder {
  std::mutex mu;
  std::vector<int> pgids;
  std::vector<std::string> markers;
  std::vector<Event> events;

  // The callbacks hold a pointer to this recorder, so it must outlive the turn and whatever copies
  // of its callbacks are still in use.
  void Attach(Turn* t) {
    t->Started = [this](int pgid, const std::string& marker) {
      std::lock_guard<std::mutex> l(mu);
      pgids.push_back(pgid);
      markers.push_back(marker);
    };
    t->Events = [this](const Event& e) {
      std::lock_guard<std::mutex> l(mu);
      events.push_back(e);
    };
  }
  // Returns copies made under the lock, so a test can go through them while the turn is still
  // adding events.
  std::vector<std::string> Texts(const std::string& type) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.Type == type) out.push_back(e.Text);
    }
    return out;
  }
  std::vector<Event> Of(const std::string& type) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }
  int LastPgid() {
    std::lock_guard<std::mutex> l(mu);
    return pgids.empty() ? 0 : pgids.back();
  }
};

// Idle timers that fire when the test says so.
struct FakeTimers {
  // Entries are only ever appended, so an index stays good for the whole test and Count includes
  // timers that were stopped or already fired.
  struct armed {
    Duration d;
    std::function<void()> fn;
    std::shared_ptr<bool> stopped;
  };
  std::mutex mu;
  std::vector<armed> all;

  // Stop only sets the shared flag; the entry stays in the list. The handle locks the FakeTimers'
  // own mutex, so it must not be used after the FakeTimers is gone.
  class handle : public acpTimer {
   public:
    explicit handle(std::shared_ptr<bool> s, std::mutex* mu) : s_(s), mu_(mu) {}
    void Stop() override {
      std::lock_guard<std::mutex> l(*mu_);
      *s_ = true;
    }

   private:
    std::shared_ptr<bool> s_;
    std::mutex* mu_;
  };

  ACP::AfterFunc After() {
    return [this](Duration d, std::function<void()> fn) {
      std::lock_guard<std::mutex> l(mu);
      auto s = std::make_shared<bool>(false);
      all.push_back({d, std::move(fn), s});
      return std::make_unique<handle>(s, &mu);
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return all.size();
  }
  // Runs the i-th timer's function, as a timer that fired would, even if
  // it was stopped since (a timer that fired just before it was stopped).
  void Fire(size_t i) {
    // The function is copied out and run with the lock released, because it may arm or stop a
    // timer, and both take the same mutex. An index past the end throws from at().
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu);
      fn = all.at(i).fn;
    }
    fn();
  }
  Duration Delay(size_t i) {
    std::lock_guard<std::mutex> l(mu);
    return all.at(i).d;
  }
};

// Gives each test its own directory, agent log and driver. A test calls Make first, then Run, then
// checks the agent's log with Methods or Params.
class AcpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = FindNode();
    if (node_.empty()) GTEST_SKIP() << "no node on PATH";
    std::string sdk = std::string(TRUVEL_SOURCE_DIR) +
                      "/tests/kit/acp/node_modules/@agentclientprotocol/sdk";
    if (::access(sdk.c_str(), R_OK) != 0) {
      GTEST_SKIP() << "the ACP SDK is not installed (scripts/setup)";
    }
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/acp-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/agent.jsonl";
  }
  void TearDown() override {
    // The driver is closed before its directory goes, since that directory is the agent's
    // workspace and holds its log. Both checks are needed: TearDown also runs after SetUp skipped,
    // when neither exists.
    if (d_) d_->Close();
    d_.reset();
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      (void)::system(cmd.c_str());
    }
  }

  config::Manifest Manifest(std::vector<std::string> flags = {}) {
    config::Manifest m;
    m.Seat = "mail";
    m.Driver.Kind = "acp";
    m.Driver.Command = node_;
    // The script comes first because node takes it as the program; what follows, the log path and
    // the test's flags, goes to the script.
    m.Driver.Args = {AgentScript(), "--log", log_};
    for (auto& f : flags) m.Driver.Args.push_back(std::move(f));
    m.Workspace = dir_;
    m.Limits.TurnTimeout = 30min;
    return m;
  }

  // The returned reference lasts until the next Make or TearDown, as either destroys the driver.
  // Pass timers_.After() to fire the idle timers by hand.
  ACP& Make(const config::Manifest& m, ACP::AfterFunc after = {},
            acpPool pool = {}) {
    auto l = platform::newProcLauncher(Logger(&logs_, Level::kInfo), {}, "test",
                                       {.grace = 200ms});
    // Real waits, shortened: the pool's behaviour around them is the same.
    d_ = std::make_unique<ACP>(proc{m, l, Logger(&logs_, Level::kDebug)},
                               std::move(after),
                               acpWaits{.dying = 300ms, .gate = 300ms}, pool);
    return *d_;
  }
  ACP& Make(std::vector<std::string> flags = {}) {
    return Make(Manifest(std::move(flags)));
  }

  static Turn MakeTurn(const std::string& thread, const std::string& text,
                       const std::string& resume = "") {
    Turn t;
    t.Session.ID = "seat-session-1";
    t.Inbox.ThreadID = thread;
    t.Inbox.Text = text;
    t.ResumeID = resume;
    return t;
  }

  truvel::Result<drivers::Result> Run(const std::string& thread,
                                      const std::string& text,
                                      const std::string& resume = "",
                                      Recorder* rec = nullptr,
                                      const Context& ctx = Context()) {
    // Needs a driver from Make. The recorder is attached before the turn starts, so it misses none
    // of its events.
    Turn t = MakeTurn(thread, text, resume);
    if (rec) rec->Attach(&t);
    return d_->Turn(ctx, t);
  }

  // What the agents were sent, one record per message, in order.
  std::vector<Json> Received() {
    std::vector<Json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      // The file is read afresh on each call. A line that does not parse, such as one the agent is
      // still writing, is left out.
      auto j = ParseJson(line);
      if (j) out.push_back(*j);
    }
    return out;
  }
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const auto& r : Received()) {
      // Replies to the agent's own requests carry no method and are left out.
      if (r.contains("method")) out.push_back(r["method"].get<std::string>());
    }
    return out;
  }
  std::vector<Json> Params(const std::string& method) {
    std::vector<Json> out;
    for (const auto& r : Received()) {
      if (r.contains("method") && r["method"] == method)
        out.push_back(r["params"]);
    }
    return out;
  }

  // The driver is declared last and so destroyed first: its log writer and the mutex its timer
  // handles point to are still there at that moment.
  std::string node_, dir_, log_;
  StringWriter logs_;
  FakeTimers timers_;
  std::unique_ptr<ACP> d_;
};

}  // namespace truvel::drivers::acptest
