// The runtime at rest: `truvel-runtime run` with 1, 10 and 100 idle seats on
// the local daemon, both as processes. Reports the runtime's resident memory
// and thread count once every seat's session is open, and the CPU time it
// used over 10 idle seconds (counters rss_kib, pss_kib, threads,
// idle_cpu_ms). Most of the resident memory of a small runtime is shared
// library text, which pss_kib counts by this process's share. There is no
// floor: what a process holds at rest has no raw call to compare with.
//
// The programs are found beside this binary's build folder (../src/app);
// the scratch folder is TRUVEL_BENCH_DIR when set, else /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "daemonclient/client.h"
#include "kit/scratch.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

std::string appDir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().string() +
         "/../src/app";
}

pid_t spawn(const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& errFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> e;
  for (char** p = environ; *p; p++) e.push_back(*p);
  e.insert(e.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0].c_str(), &fa, nullptr, argv.data(), envp.data()) !=
      0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A field of /proc/<pid>/status, in its own unit (kB for VmRSS).
long statusField(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key + ":", 0) == 0)
      return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The proportional set size: resident memory with each shared page split
// among its users, so that shared libraries count by their share (kB).
long pssKib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

// User plus system CPU time of the process, in milliseconds.
double cpuMillis(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string s; rest >> s;) fields.push_back(s);
  // Fields 14 and 15 of the file; the first two (pid, comm) are cut off.
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int st;
  waitpid(pid, &st, 0);
}

void BM_IdleSeats(benchmark::State& state) {
  const int seats = int(state.range(0));
  const char* base = getenv("TRUVEL_BENCH_DIR");
  truvel::testkit::TempDir scratch("tsb", base && *base ? base : "/tmp");
  const std::string dir = scratch.path();
  std::string socket = dir + "/run/d.sock";
  std::filesystem::create_directories(dir + "/seats");
  std::filesystem::create_directories(dir + "/ws");
  for (int i = 0; i < seats; i++) {
    std::string name = "seat" + std::to_string(i);
    std::ofstream(dir + "/seats/" + name + ".yaml")
        << "version: 1\nseat: " << name
        << "\nscope: bench\ndriver:\n  kind: exec\n  command: /bin/cat\n"
        << "workspace: " << dir << "/ws\n";
  }
  std::vector<std::string> env{"XDG_STATE_HOME=" + dir + "/state",
                               "XDG_RUNTIME_DIR=" + dir + "/xdg"};
  pid_t daemon = spawn({appDir() + "/truvel", "daemon", "--socket", socket,
                        "--data", dir + "/data"},
                       env, dir + "/daemon.err");
  auto client = truvel::daemonclient::New(socket);
  auto waitFor = [](auto pred) {
    for (int i = 0; i < 6000 && !pred(); i++) std::this_thread::sleep_for(10ms);
    return pred();
  };
  if (!waitFor([&] { return bool(client.Status(truvel::Context())); })) {
    state.SkipWithError("the daemon did not start");
    stop(daemon);
    return;
  }
  for (auto _ : state) {
    pid_t rt = spawn({appDir() + "/truvel-runtime", "run", "--config-dir",
                      dir + "/seats", "--socket", socket, "--no-control"},
                     env, dir + "/runtime.err");
    bool open = waitFor([&] {
      auto st = client.Status(truvel::Context());
      return st && int(st->Sessions.size()) == seats;
    });
    if (!open) {
      state.SkipWithError("the seats' sessions did not open");
      stop(rt);
      break;
    }
    // Let the first status of every seat go out before measuring.
    std::this_thread::sleep_for(1s);
    state.counters["rss_kib"] = double(statusField(rt, "VmRSS"));
    state.counters["pss_kib"] = double(pssKib(rt));
    state.counters["threads"] = double(statusField(rt, "Threads"));
    double before = cpuMillis(rt);
    std::this_thread::sleep_for(10s);
    state.counters["idle_cpu_ms"] = cpuMillis(rt) - before;
    stop(rt);
  }
  stop(daemon);
}

BENCHMARK(BM_IdleSeats)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
