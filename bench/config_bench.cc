// Loading a seats folder: `run`, `seats` and `validate` all start here, so a
// large fleet's folder must load quickly.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "config/manifest.h"

namespace {

// A folder of `n` valid exec manifests sharing one workspace and one
// command, removed when the benchmark ends.
class Fleet {
 public:
  explicit Fleet(int n) {
    // mkdtemp replaces the six X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/config_bench.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string ws = dir_ + "/ws";
    ::mkdir(ws.c_str(), 0755);
    std::string exe = dir_ + "/agent";
    std::ofstream(exe) << "#!/bin/sh\ncat\n";
    ::chmod(exe.c_str(), 0755);
    seats_ = dir_ + "/seats";
    ::mkdir(seats_.c_str(), 0755);
    // The index gives both the file name and the seat field, so no two manifests in the folder
    // share a seat. With n = 1 the only file is seat-0.yaml, the one BM_Parse opens by name.
    for (int i = 0; i < n; ++i) {
      std::string seat = "seat-" + std::to_string(i);
      std::string path = seats_ + "/" + seat + ".yaml";
      std::ofstream(path) << "version: 1\nseat: " << seat
                          << "\nscope: fleet\ndriver:\n  kind: exec\n"
                             "  command: "
                          << exe << "\n  args: [--quiet]\nworkspace: " << ws
                          << "\nenv:\n  LANG: C.UTF-8\nallow_senders:\n"
                             "  - spiffe://corp.test/user/*\nlimits:\n"
                             "  turn_timeout: 10m\n  max_turns_per_hour: 60\n"
                             "  cpu_quota: 200%\n  memory_max: 2G\n"
                             "ack_wait: 2m\npresence_interval: 30s\n";
      ::chmod(path.c_str(), 0644);
    }
  }
  ~Fleet() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    [[maybe_unused]] int rc = ::system(cmd.c_str());
  }
  const std::string& seats() const { return seats_; }

 private:
  std::string dir_, seats_;
};

void BM_LoadDir(benchmark::State& state) {
  Fleet fleet(int(state.range(0)));
  for (auto _ : state) {
    auto loaded = truvel::config::LoadDir(fleet.seats());
    // A load that dropped some manifests would do less work and look faster, so the count has to
    // match as well as the call succeed.
    if (!loaded || loaded->Manifests.size() != size_t(state.range(0))) {
      state.SkipWithError("the fleet did not load");
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  // One iteration loads the whole folder, so the rate is in manifests: 10 iterations at Arg(1000)
  // count as 10,000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadDir)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
  // The one-seat folder only supplies realistic text. It is read into memory before the loop, so
  // the timing covers parsing without any file access.
  Fleet fleet(1);
  std::ifstream in(fleet.seats() + "/seat-0.yaml");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  for (auto _ : state) {
    auto m = truvel::config::Parse(text);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
