// Journal appends against the bare cost of a durable append on the same
// file system, and the open (read, compact, rewrite) of a full journal.
//
//   journal_bench [--benchmark_filter=...]
// The files go to $TMPDIR (or /tmp); point it at the file system to measure.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "journal/journal.h"

namespace truvel::journal {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "journal-bench-XXXXXX")
            .string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A "running" record as a turn writes it: the common size of a line.
Record runningRecord(uint64_t seq) {
  return {.Seq = seq,
          .MsgID = "inbox." + std::to_string(seq),
          .State = "running",
          .PGID = 123456,
          .Marker = "ops/" + std::to_string(seq),
          .ThreadID = "thread-0123456789abcdef"};
}

void BM_JournalAdd(benchmark::State& state) {
  TempDir dir;
  auto j = Journal::Open(dir.path(), "ops");
  if (!j) {
    state.SkipWithError(j.error().message().c_str());
    return;
  }
  uint64_t seq = 0;
  for (auto _ : state) {
    if (Error err = (*j)->Add(runningRecord(++seq))) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalAdd)->UseRealTime();

// The floor under Add: one write of a line of the same size and fdatasync.
void BM_RawWriteFdatasync(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.path() + "/raw.jsonl";
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  auto line = EncodeRecord(runningRecord(1000));
  std::string data = *line + "\n";
  for (auto _ : state) {
    if (::write(fd, data.data(), data.size()) != ssize_t(data.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteFdatasync)->UseRealTime();

// Open of a journal of 5000 recent lines, the steps of 1000 messages over
// 100 threads, each finished answer carrying a result of about 300 bytes.
void BM_JournalOpen5000(benchmark::State& state) {
  TempDir dir;
  const Time now = SystemClock().Now();
  std::string content;
  const std::string result = R"({"kind":"done","text":")" +
                             std::string(260, 'a') + R"(","seat":"ops"})";
  for (uint64_t m = 0; m < 1000; m++) {
    const Time at = now - std::chrono::hours(40) + std::chrono::seconds(m);
    const std::string id = "inbox." + std::to_string(m);
    const std::string thread = "thread-" + std::to_string(m % 100);
    const std::string marker = "ops/" + std::to_string(m);
    const Record steps[] = {
        {.Seq = m,
         .MsgID = id,
         .State = "started",
         .At = at,
         .Marker = marker,
         .ThreadID = thread},
        {.Seq = m,
         .MsgID = id,
         .State = "running",
         .At = at,
         .PGID = 4242,
         .Marker = marker,
         .ThreadID = thread},
        {.Seq = m,
         .MsgID = id,
         .State = "finished",
         .At = at,
         .ThreadID = thread,
         .ResumeID = "sess-" + std::to_string(m),
         .Kind = "done",
         .Result = result},
        {.Seq = m,
         .MsgID = id,
         .State = "published",
         .At = at,
         .ThreadID = thread,
         .Kind = "done"},
        {.Seq = m, .MsgID = id, .State = "acked", .At = at},
    };
    for (const Record& r : steps) content += *EncodeRecord(r) + "\n";
  }
  const std::string path = dir.path() + "/ops.jsonl";
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(path, std::ios::trunc) << content;
    state.ResumeTiming();
    auto j = Journal::Open(dir.path(), "ops");
    if (!j) {
      state.SkipWithError(j.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) *
                          int64_t(content.size()));
  state.counters["lines"] = 5000;
}
BENCHMARK(BM_JournalOpen5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace truvel::journal

BENCHMARK_MAIN();
