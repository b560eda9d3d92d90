// One seat with its journal on disk, a scripted driver and the fake daemon,
// for tests that hand the seat one inbox message at a time and look at what
// it published, acknowledged, logged and wrote to its journal.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/writer.h"
#include "config/manifest.h"
#include "daemonclient/protocol.h"
#include "drivers/driver.h"
#include "journal/record.h"
#include "platform/launcher.h"
#include "supervisor/answer.h"
#include "supervisor/seat.h"
#include "supervisor/supervisor.h"
#include "supervisor/testing/common.h"
#include "supervisor/testing/fake_daemon.h"

namespace truvel::supervisor::testing {

using namespace std::chrono_literals;

// A driver that plays back scripted outcomes, one per turn, and keeps the
// turns it was given. An outcome may wait for the turn's signal first (a
// worker that runs past its limit) and may report a worker group.
class ScriptedDriver : public drivers::Driver {
 public:
  struct Outcome {
    truvel::Result<drivers::Result> result = drivers::Result{.Kind = "done"};
    bool hang = false;  // wait for the signal, then fail with its cause
    int pgid = 0;       // reported through Started when not 0
    std::optional<Signal> gate;  // waited for before the result
  };

  std::string Kind() const override { return "exec"; }

  void Push(Outcome o) {
    std::lock_guard<std::mutex> l(mu_);
    outcomes_.push_back(std::move(o));
  }
  std::vector<drivers::Turn> Turns() const {
    std::lock_guard<std::mutex> l(mu_);
    return turns_;
  }
  bool Running() const {
    std::lock_guard<std::mutex> l(mu_);
    return running_;
  }

  truvel::Result<drivers::Result> Turn(const Context& ctx,
                                       drivers::Turn t) override {
    Outcome o;
    {
      std::lock_guard<std::mutex> l(mu_);
      turns_.push_back(t);
      if (!outcomes_.empty()) {
        o = std::move(outcomes_.front());
        outcomes_.pop_front();
      }
      running_ = true;
    }
    if (o.pgid != 0) t.started(o.pgid, t.Marker);
    if (o.gate) (void)o.gate->Wait(ctx);
    if (o.hang) {
      ctx.Wait();
      o.result = Fail(Errorf("worker stopped: %w", ctx.Cause()));
    }
    std::lock_guard<std::mutex> l(mu_);
    running_ = false;
    return o.result;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Outcome> outcomes_;
  std::vector<drivers::Turn> turns_;
  bool running_ = false;
};

// A manifest that needs nothing on disk.
inline config::Manifest MessageManifest() { return TestManifest("ops"); }

// An inbox payload addressed to seat ops in env dev.
inline std::string Payload(const std::string& extra = "") {
  return R"({"tenant":"acme","env":"dev","seat":"ops","text":"hello")" + extra +
         "}";
}

class MessageTest : public ::testing::Test {
 protected:
  MessageTest() : clock(FromUnix(1767225600)) {
    char tmpl[] = "/tmp/message-test-XXXXXX";
    dir = mkdtemp(tmpl);
    opts.Daemon = daemon;
    opts.Launcher = platform::NewLauncher(Logger());
    opts.StateDir = dir;
    opts.Log = Logger(&logs, Level::kDebug, &clock);
    opts.Now = &clock;
    opts.BackoffMin = 1ms;
    opts.BackoffMax = 4ms;
    opts.RetryDelay = 1ms;
    opts.RateCheck = 2ms;
    opts.NewDriver =
        [this](const config::Manifest&, std::shared_ptr<platform::Launcher>,
               Logger) -> truvel::Result<std::shared_ptr<drivers::Driver>> {
      return drv;
    };
    auto [w, wc] = WithCancel(Context());
    wctx = w;
    wcancel = wc;
    auto [s, sc] = WithCancel(Context());
    shutdown = s;
    term = sc;
  }
  ~MessageTest() override {
    TearDownSeat();
    std::filesystem::remove_all(dir);
  }

  // Closes the session and the seat (its journal stays on disk).
  void TearDownSeat() {
    if (sess) (void)sess->Close();
    sess.reset();
    if (st) st->close();
    st.reset();
    sup.reset();
  }

  // Makes the seat (after the test changed the manifest or the options)
  // and opens its session.
  void Open() {
    auto made = New(opts);
    ASSERT_TRUE(made) << made.error().message();
    sup = std::move(*made);
    auto s = seat::newSeat(sup.get(), manifest);
    ASSERT_TRUE(s) << s.error().message();
    st = std::move(*s);
    auto opened = daemon->OpenSession(Context(), {.Seat = "ops"});
    ASSERT_TRUE(opened) << opened.error().message();
    sess = *opened;
  }

  // A delivery of message `id` with `data`.
  static dc::Event Message(const std::string& data, uint64_t delivered = 1,
                           const std::string& id = "m-1", uint64_t seq = 7) {
    dc::Event ev;
    ev.Subject = "seats.dev.ops.inbox";
    ev.Header = {{"Nats-Msg-Id", {id}}};
    ev.Data = data;
    ev.AckID = "ack-" + id + "-" + std::to_string(delivered);
    ev.Stream = "SEATS";
    ev.Seq = seq;
    ev.Delivered = delivered;
    ev.Sender =
        dc::Sender{.SPIFFEID = "spiffe://acme/user/bob", .Verified = true};
    return ev;
  }

  // Hands `ev` to the seat's intake as the serve loop does.
  void Handle(const dc::Event& ev) {
    auto hb = st->startHeartbeat(wctx, ev, st->turnLog(ev));
    st->handle(shutdown, wctx, sess, ev, hb);
  }

  // The seat's state, read as the status loop reads it.
  std::string State() const {
    std::lock_guard<std::mutex> l(st->mu_);
    return st->state_;
  }

  // The journal's records of `msg_id` as "state" or "state/kind" texts.
  std::vector<std::string> Steps(const std::string& msg_id = "m-1") const {
    std::vector<std::string> out;
    for (const auto& r : Journal()) {
      if (r.MsgID != msg_id) continue;
      out.push_back(r.Kind.empty() ? r.State : r.State + "/" + r.Kind);
    }
    return out;
  }
  std::vector<journal::Record> Journal() const {
    std::ifstream f(dir + "/ops.jsonl");
    std::vector<journal::Record> out;
    std::string line;
    while (std::getline(f, line)) {
      auto r = journal::DecodeRecord(line);
      if (r) out.push_back(*r);
    }
    return out;
  }

  // Publications other than status, as "subject id data" lines.
  std::vector<std::string> Answers() const {
    std::vector<std::string> out;
    for (const auto& p : daemon->Publishes()) {
      if (p.Subject.ends_with(".status")) continue;
      auto h = p.Header.find("Nats-Msg-Id");
      std::string id =
          h == p.Header.end() || h->second.empty() ? "" : h->second.front();
      out.push_back(p.Subject + " " + id + " " + p.Data);
    }
    return out;
  }
  std::vector<std::string> AckKinds() const {
    std::vector<std::string> out;
    for (const auto& a : daemon->Acks()) {
      if (a.kind != "progress") out.push_back(a.kind);
    }
    return out;
  }

  // The log lines whose message is `msg`.
  std::vector<std::string> Records(const std::string& msg) const {
    return LogRecords(logs.str(), msg);
  }
  // The attributes after msg= of the one record `msg` (fails the test when
  // there is not exactly one).
  std::string Attrs(const std::string& msg) const {
    auto recs = Records(msg);
    EXPECT_EQ(recs.size(), 1u) << msg << "\n" << logs.str();
    if (recs.size() != 1) return "";
    std::string pat = " msg=" + LogQuote(msg);
    return recs[0].substr(recs[0].find(pat) + pat.size());
  }

  std::string dir;
  FakeClock clock;
  StringWriter logs;
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  std::shared_ptr<ScriptedDriver> drv = std::make_shared<ScriptedDriver>();
  config::Manifest manifest = MessageManifest();
  Options opts;
  std::unique_ptr<Supervisor> sup;
  std::unique_ptr<seat> st;
  std::shared_ptr<dc::Session> sess;
  Context wctx, shutdown;
  CancelFunc wcancel, term;
};

}  // namespace truvel::supervisor::testing
