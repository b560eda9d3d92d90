// The acp driver's warm pool against a cold start, with the same scripted
// agent (tests/kit/acp, on the protocol's SDK): a warm turn (the thread's
// agent and session already there), a cold turn (spawn, initialize,
// session/new, prompt), and as the floor a raw JSON-RPC prompt exchange on
// a connection of our own with no driver around it. Aim: warm at least 5x
// faster than cold and within 1.2x of the raw exchange.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/writer.h"
#include "drivers/acp.h"
#include "drivers/acp_conn.h"
#include "drivers/worker.h"
#include "platform/proc_launcher.h"

namespace {

using namespace truvel;
using namespace truvel::drivers;

std::string sourceDir() {
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/bench/"));
}

std::string nodePath() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/bin/node"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

bool haveAgent() {
  std::string sdk =
      sourceDir() + "/tests/kit/acp/node_modules/@agentclientprotocol/sdk";
  return !nodePath().empty() && ::access(sdk.c_str(), R_OK) == 0;
}

config::Manifest manifest() {
  config::Manifest m;
  m.Seat = "bench";
  m.Driver.Kind = "acp";
  m.Driver.Command = nodePath();
  m.Driver.Args = {sourceDir() + "/tests/kit/acp/agent.mjs"};
  m.Workspace = "/tmp";
  m.Limits.TurnTimeout = std::chrono::minutes(5);
  return m;
}

std::shared_ptr<platform::Launcher> launcher() {
  return platform::newProcLauncher(Logger(), {}, "bench");
}

Turn turn(const std::string& thread, const std::string& resume) {
  Turn t;
  t.Session.ID = "bench-session";
  t.Inbox.ThreadID = thread;
  t.Inbox.Text = "ping";
  t.ResumeID = resume;
  return t;
}

void BM_AcpWarmTurn(benchmark::State& state) {
  if (!haveAgent()) return state.SkipWithError("no node or ACP SDK");
  ACP d(proc{manifest(), launcher(), Logger()});
  // An agent serves at most 16 turns; each thread's first turn (a cold
  // one) is left out of the timing, so every timed turn is a warm one.
  int n = 0;
  std::string thread, resume;
  for (auto _ : state) {
    if (n++ % 15 == 0) {
      state.PauseTiming();
      thread = "th-" + std::to_string(n);
      auto first = d.Turn(Context(), turn(thread, ""));
      if (!first) return state.SkipWithError(first.error().message().c_str());
      resume = first->ResumeID;
      state.ResumeTiming();
    }
    auto r = d.Turn(Context(), turn(thread, resume));
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->Text);
  }
  d.Close();
}
BENCHMARK(BM_AcpWarmTurn)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AcpColdTurn(benchmark::State& state) {
  if (!haveAgent()) return state.SkipWithError("no node or ACP SDK");
  auto l = launcher();
  for (auto _ : state) {
    ACP d(proc{manifest(), l, Logger()});
    auto r = d.Turn(Context(), turn("th", ""));
    if (!r) return state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    d.Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AcpColdTurn)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same agent behind a bare connection: started, greeted and given a
// session by hand, then one session/prompt call (one chunk and the answer)
// per exchange, nothing else.
class rawAgent {
 public:
  Error start() {
    auto in = MakePipe();
    auto out = MakePipe();
    if (!in || !out) return Error::New("pipe");
    (void)SetNonblock(in->write.get());
    inW_ = std::move(in->write);
    outR_ = std::move(out->read);
    inR_ = std::move(in->read);
    outW_ = std::move(out->write);
    stdinR_ = std::make_unique<FdReader>(inR_.get());
    stdoutW_ = std::make_unique<FdWriter>(outW_.get());
    spec_ = p_.spec(m_.Driver.Args, stdinR_.get(), turn("th", ""),
                    stdoutW_.get(), nullptr);
    auto [runCtx, kill] = WithCancel(Context());
    kill_ = kill;
    Signal started;
    runner_ = std::thread([this, started, runCtx = runCtx] {
      (void)p_.l->Run(runCtx, spec_, [&](int) {
        inR_.reset();
        outW_.reset();
        started.Fire();
      });
      started.Fire();
    });
    (void)started.Wait(Context());
    c_ = std::make_unique<acpConn>(inW_.get(), Logger());
    auto [readCtx, stopReading] = WithCancel(Context());
    stopReading_ = stopReading;
    reader_ = std::thread([this, readCtx = readCtx] {
      c_->readLoop(readCtx, outR_.get(), [](const rpcIn&) {});
    });
    Json init = Json::object();
    init["protocolVersion"] = 1;
    init["clientCapabilities"] = Json::object();
    if (Error e = c_->call(Context(), "initialize", init)) return e;
    Json np = Json::object();
    np["cwd"] = "/tmp";
    np["mcpServers"] = Json::array();
    std::string session;
    Error e = c_->call(Context(), "session/new", np, [&](const Json& j) {
      JsonReader r(j);
      r.String("sessionId", &session);
      return r.Finish();
    });
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = "ping";
    prompt_ = Json::object();
    prompt_["sessionId"] = session;
    prompt_["prompt"] = Json::array({block});
    return e;
  }
  Error exchange() {
    std::string stop;
    return c_->call(Context(), "session/prompt", prompt_, [&](const Json& j) {
      JsonReader r(j);
      r.String("stopReason", &stop);
      return r.Finish();
    });
  }
  void stop() {
    kill_();
    if (runner_.joinable()) runner_.join();
    stopReading_();
    if (reader_.joinable()) reader_.join();
    c_.reset();
  }
  ~rawAgent() { stop(); }

 private:
  config::Manifest m_ = manifest();
  proc p_{m_, launcher(), Logger()};
  UniqueFd inW_, outR_, inR_, outW_;
  std::unique_ptr<FdReader> stdinR_;
  std::unique_ptr<FdWriter> stdoutW_;
  platform::Spec spec_;
  CancelFunc kill_, stopReading_;
  std::thread runner_, reader_;
  std::unique_ptr<acpConn> c_;
  Json prompt_;
};

// Like the warm turns, each agent gets 15 exchanges, so both see an agent
// of the same age.
void BM_AcpRawExchange(benchmark::State& state) {
  if (!haveAgent()) return state.SkipWithError("no node or ACP SDK");
  std::unique_ptr<rawAgent> a;
  int n = 0;
  for (auto _ : state) {
    if (n++ % 15 == 0) {
      state.PauseTiming();
      a = std::make_unique<rawAgent>();
      Error e = a->start();
      state.ResumeTiming();
      if (e) return state.SkipWithError(e.message().c_str());
    }
    if (Error e = a->exchange())
      return state.SkipWithError(e.message().c_str());
  }
}
BENCHMARK(BM_AcpRawExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
