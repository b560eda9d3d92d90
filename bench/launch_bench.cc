// The launcher's cost per worker next to the spawn itself: Run of a worker
// that exits at once, against a bare posix_spawn and waitpid of the same
// program.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/context.h"
#include "base/log.h"
#include "base/writer.h"
#include "platform/proc_launcher.h"

extern char** environ;

namespace {

using truvel::Context;
using truvel::Logger;
using truvel::StringReader;
using truvel::StringWriter;
using truvel::platform::newProcLauncher;
using truvel::platform::Spec;

constexpr char kTrue[] = "/bin/true";

void BM_RawPosixSpawn(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("true"), nullptr};
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, kTrue, nullptr, nullptr, argv, envp) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_RawPosixSpawn)->UseRealTime();

// No streams: the worker's standard descriptors are /dev/null.
void BM_LauncherRun(benchmark::State& state) {
  auto l = newProcLauncher(Logger(), {}, "bench");
  Spec s;
  s.Path = kTrue;
  s.Env = {"PATH=/usr/bin:/bin"};
  s.Marker = "bench-turn";
  for (auto _ : state) {
    if (truvel::Error e = l->Run(Context::Background(), s, {})) {
      state.SkipWithError(e.message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_LauncherRun)->UseRealTime();

// As the drivers run workers: input, output and error through pipes, under
// a cancellable context.
void BM_LauncherRunWithPipes(benchmark::State& state) {
  auto l = newProcLauncher(Logger(), {}, "bench");
  auto [ctx, cancel] = truvel::WithCancel(Context::Background());
  for (auto _ : state) {
    StringReader in(R"({"env":"prod","seat":"mail","text":"hi"})");
    StringWriter out, err;
    Spec s;
    s.Path = kTrue;
    s.Env = {"PATH=/usr/bin:/bin"};
    s.Marker = "bench-turn";
    s.Stdin = &in;
    s.Stdout = &out;
    s.Stderr = &err;
    if (truvel::Error e = l->Run(ctx, s, {})) {
      state.SkipWithError(e.message().c_str());
      break;
    }
  }
  cancel();
}
BENCHMARK(BM_LauncherRunWithPipes)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
