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
using truvel::platform::workerSpawnAttrs;

constexpr char kTrue[] = "/bin/true";

// Spawns and reaps the program once an iteration.
void spawnLoop(benchmark::State& state, const posix_spawn_file_actions_t* fa,
               const posix_spawnattr_t* attr) {
  char* argv[] = {const_cast<char*>("true"), nullptr};
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, kTrue, fa, attr, argv, envp) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status;
    waitpid(pid, &status, 0);
  }
}

void BM_RawPosixSpawn(benchmark::State& state) {
  spawnLoop(state, nullptr, nullptr);
}
BENCHMARK(BM_RawPosixSpawn)->UseRealTime();

// The same spawn with the attributes the launcher sets (own group, signals
// reset, descriptors closed from 3), to tell their cost from the launcher's.
void BM_RawPosixSpawnLauncherAttrs(benchmark::State& state) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  workerSpawnAttrs(&attr);
  spawnLoop(state, &fa, &attr);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}
BENCHMARK(BM_RawPosixSpawnLauncherAttrs)->UseRealTime();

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
