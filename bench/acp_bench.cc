// The acp driver's warm pool against a cold start, with the same scripted
// agent (tests/kit/acp, on the protocol's SDK), each agent answering a
// prompt with one answer chunk and its reply:
// - BM_AcpWarmTurn: a turn on a warm agent (the thread's agent and session
//   already there): checkout, one session/prompt exchange, the answer.
// - BM_AcpColdTurn: spawn, initialize, session/new and the prompt.
// - BM_AcpReplacedTurns: 64 turns of one thread after its first, paced
//   10 ms apart (untimed, as messages arrive), across the replacements of
//   its agent (one every 16 turns), with the replacement started beside the
//   agent's last turn (ahead:1, the default) or by the turn after it
//   (ahead:0, a cold start on that turn's path). Reports p50 and p99
//   (nearest rank) in microseconds and the replacements per 64 turns. Aim:
//   p99 within 2x p50 with ahead:1.
// - BM_AcpRawExchange, the floor of a warm turn: the same agent program
//   started with posix_spawn, greeted and given a session by hand; per
//   exchange, the session/prompt line written to its standard input with
//   write(2) and its standard output read with read(2) until the reply's
//   line (after the chunk's): exactly the agent's work in a warm turn, on
//   raw pipes, with none of the driver's classes and no thread between the
//   write and the read.
// Aim: warm at least 5x faster than cold and within 1.2x of the floor.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "drivers/acp.h"
#include "drivers/worker.h"
#include "platform/proc_launcher.h"

namespace {

using namespace truvel;
using namespace truvel::drivers;

std::string sourceDir() {
  if (const char* d = std::getenv("TRUVEL_SOURCE_DIR")) return d;
  // The tree this benchmark was built from, wherever it is run from.
  return TRUVEL_BENCH_SOURCE_DIR;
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

void BM_AcpReplacedTurns(benchmark::State& state) {
  if (!haveAgent()) return state.SkipWithError("no node or ACP SDK");
  bool ahead = state.range(0) != 0;
  auto l = launcher();
  std::vector<double> us;
  int64_t replaced = 0;
  for (auto _ : state) {
    ACP d(proc{manifest(), l, Logger()}, {}, {},
          acpPool{.replaceAhead = ahead});
    auto first = d.Turn(Context(), turn("th", ""));
    if (!first) return state.SkipWithError(first.error().message().c_str());
    std::string resume = first->ResumeID;
    double total = 0;
    for (int i = 0; i < 64; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto t0 = std::chrono::steady_clock::now();
      auto r = d.Turn(Context(), turn("th", resume));
      double dt = std::chrono::duration<double, std::micro>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
      if (!r) return state.SkipWithError(r.error().message().c_str());
      resume = r->ResumeID;
      us.push_back(dt);
      total += dt;
    }
    replaced += d.spawns() - 1;
    state.SetIterationTime(total / 1e6);
    d.Close();
  }
  std::sort(us.begin(), us.end());
  auto rank = [&](double q) {
    size_t i = size_t(std::ceil(q * double(us.size())));
    return us[std::max<size_t>(i, 1) - 1];
  };
  state.counters["p50_us"] = rank(0.50);
  state.counters["p99_us"] = rank(0.99);
  state.counters["p99_per_p50"] = rank(0.99) / rank(0.50);
  state.counters["replacements"] =
      double(replaced) / double(state.iterations());
}
BENCHMARK(BM_AcpReplacedTurns)
    ->ArgName("ahead")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same agent program on raw pipes: posix_spawn, then lines written
// with write(2) and read with read(2) on the calling thread.
class rawAgent {
 public:
  Error start() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return Error::New("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      posix_spawn_file_actions_addclose(&fa, fd);
    }
    std::string node = nodePath();
    std::string script = sourceDir() + "/tests/kit/acp/agent.mjs";
    char* argv[] = {node.data(), script.data(), nullptr};
    int rc = ::posix_spawn(&pid_, node.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    w_ = in[1];
    r_ = out[0];
    if (rc != 0) return Error::New("posix_spawn");
    std::string reply;
    if (Error e = exchange(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})",
            1, &reply)) {
      return e;
    }
    if (Error e = exchange(
            R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/tmp","mcpServers":[]}})",
            2, &reply)) {
      return e;
    }
    auto j = ParseJson(reply);
    if (!j || !j->contains("result")) return Error::New("session/new");
    session_ = (*j)["result"]["sessionId"].get<std::string>();
    return {};
  }

  // One prompt: its line out, lines in up to its reply.
  Error prompt() {
    int64_t id = next_++;
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                       R"(,"method":"session/prompt","params":{"sessionId":")" +
                       session_ +
                       R"(","prompt":[{"type":"text","text":"ping"}]}})";
    std::string reply;
    return exchange(line, id, &reply);
  }

  void stop() {
    if (w_ >= 0) ::close(w_);
    if (r_ >= 0) ::close(r_);
    w_ = r_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
  ~rawAgent() { stop(); }

 private:
  Error exchange(std::string line, int64_t id, std::string* reply) {
    line.push_back('\n');
    for (size_t off = 0; off < line.size();) {
      ssize_t n = ::write(w_, line.data() + off, line.size() - off);
      if (n <= 0) return Error::New("write");
      off += size_t(n);
    }
    std::string want = "\"id\":" + std::to_string(id) + ",";
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string got = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (got.find(want) != std::string::npos) {
          *reply = std::move(got);
          return {};
        }
      }
      char chunk[65536];
      ssize_t n = ::read(r_, chunk, sizeof chunk);
      if (n <= 0) return Error::New("read: the agent closed its stdout");
      buf_.append(chunk, size_t(n));
    }
  }

  pid_t pid_ = 0;
  int w_ = -1, r_ = -1;
  int64_t next_ = 3;
  std::string session_, buf_;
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
    if (Error e = a->prompt()) return state.SkipWithError(e.message().c_str());
  }
}
BENCHMARK(BM_AcpRawExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
