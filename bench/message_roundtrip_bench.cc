// The round trip of one inbox message through the real daemon and runtime
// (published to the inbox -> the answer stored on the stream), with a
// trivial exec worker, beside its floor measured in the same run: one
// spawn-and-wait of the same worker, the journal's five flushes on the path
// (started, running, finished, published, acked), and the daemon round trips
// the path makes (the inbox publish, the pull, the answer's publish, the
// ack). Measured twice: each message sent to an idle seat, and back to back
// (the next sent once the answer before it is stored, while the seat still
// acknowledges that one and publishes its status). The floor's parts are
// sampled between the idle trips, so that both see the same load.
//
//   message_roundtrip_bench [MESSAGES]    (default 300)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "journal/journal.h"
#include "kit/stack.h"

extern char** environ;

namespace truvel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The q-quantile (0..1) of `v`, which is sorted in place.
Duration Quantile(std::vector<Duration>& v, double q) {
  if (v.empty()) return Duration(0);
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(q * double(v.size())));
  return v[i];
}

double Ms(Duration d) { return double(d.count()) / 1e6; }

constexpr char kWorker[] = "#!/bin/sh\ncat >/dev/null\necho ok\n";

Duration Since(Clock::time_point t) { return Clock::now() - t; }

// One spawn and wait of the worker, its input from /dev/null.
Duration SpawnOnce(const std::string& worker) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string w = worker;
  char* argv[] = {w.data(), nullptr};
  auto t = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, worker.c_str(), &fa, nullptr, argv, environ) == 0) {
    int st;
    waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
  return Since(t);
}

int Run(int n) {
  testkit::Stack s;
  const std::string worker = s.WriteScript("worker.sh", kWorker);
  s.Seat("rt", {.command = worker, .scope = "bench"});
  if (Error e = s.StartDaemon()) {
    std::fprintf(stderr, "the daemon did not start: %s\n",
                 e.message().c_str());
    return 1;
  }
  s.StartRuntime({.debug = false});

  uint64_t after = 0;
  // Publishes message `id` and waits for its answer; the time between.
  auto roundTrip = [&](const std::string& id) -> Result<Duration> {
    auto t = Clock::now();
    if (Error e = s.Publish("rt", id, "ping")) return Fail(e);
    for (;;) {
      auto evs = s.Read("seats.local.rt.done", after, 20s);
      if (evs.empty()) return Fail(Error::New("no answer in 20s"));
      for (const auto& ev : evs) {
        after = std::max(after, ev.seq);
        if (ev.json.value("in_reply_to", "") == id) return Since(t);
      }
    }
  };

  // Each message is sent to an idle seat: once the previous one is
  // acknowledged (its "acked" journal line) and the seat's status has gone
  // out, so that one trip does not pay for the tail of the one before.
  const std::string journal = s.dir + "/state/truvel/runtime/rt.jsonl";
  auto settled = [&](const std::string& id) {
    const std::string want = "\"msg_id\":\"" + id + "\",\"state\":\"acked\"";
    for (int i = 0; i < 5000; i++) {
      if (testkit::FileText(journal).find(want) != std::string::npos) break;
      (void)Sleep(Context(), 1ms);
    }
    (void)Sleep(Context(), 10ms);
  };

  // Warm up: the session opens, the first spawns fill the caches.
  for (int i = 0; i < 10; i++) {
    auto d = roundTrip("warm-" + std::to_string(i));
    settled("warm-" + std::to_string(i));
    if (!d) {
      std::fprintf(stderr, "warm-up: %s\n%s", d.error().message().c_str(),
                   s.RuntimeLog().c_str());
      return 1;
    }
  }
  // The floor is sampled between the idle round trips, so that both see
  // the same machine: one spawn of the worker, one journal flush, and the
  // inbox publish, pull and ack of a second seat that no runtime serves.
  auto fj = journal::Journal::Open(s.dir + "/floor", "floor");
  if (!fj) return 1;
  auto fsess =
      s.client.OpenSession(Context(), {.Scope = "bench", .Seat = "floor"});
  if (!fsess) return 1;
  std::vector<Duration> spawns, flushes, publishes, pulls, acks;
  auto sampleFloor = [&](int i) -> bool {
    spawns.push_back(SpawnOnce(worker));
    auto t = Clock::now();
    (void)(*fj)->Add({.Seq = uint64_t(i + 1),
                      .MsgID = "f-" + std::to_string(i),
                      .State = "started",
                      .Marker = "floor/1"});
    flushes.push_back(Since(t));
    t = Clock::now();
    (void)s.Publish("floor", "fl-" + std::to_string(i), "ping");
    publishes.push_back(Since(t));
    t = Clock::now();
    auto ev = s.client.Pull(Context(), "floor", 5s);
    pulls.push_back(Since(t));
    if (!ev || !*ev) return false;
    t = Clock::now();
    (void)s.client.Ack(Context(), (*ev)->AckID, "ack");
    acks.push_back(Since(t));
    return true;
  };

  std::vector<Duration> trips, busy;
  for (int i = 0; i < n; i++) {
    auto d = roundTrip("rt-" + std::to_string(i));
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().message().c_str());
      return 1;
    }
    trips.push_back(*d);
    settled("rt-" + std::to_string(i));
    if (!sampleFloor(i)) return 1;
  }
  // Back to back: each message sent as soon as the answer before it is
  // stored, while the seat still acknowledges that one.
  for (int i = 0; i < n; i++) {
    auto d = roundTrip("bb-" + std::to_string(i));
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().message().c_str());
      return 1;
    }
    busy.push_back(*d);
  }
  (void)(*fsess)->Close();

  // ROUNDTRIP_LOG=1 shows the runtime's last records, to see where the
  // time of a round trip goes.
  if (std::getenv("ROUNDTRIP_LOG")) {
    std::string log = s.RuntimeLog();
    std::fputs(log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str(),
               stderr);
  }
  s.runtime->Signal(SIGTERM);
  int rc = s.runtime->Wait();

  Duration spawn = Quantile(spawns, 0.5), flush = Quantile(flushes, 0.5),
           publish = Quantile(publishes, 0.5), pull = Quantile(pulls, 0.5),
           ack = Quantile(acks, 0.5);
  Duration floor = spawn + 5 * flush + 2 * publish + pull + ack;
  Duration p50 = Quantile(trips, 0.5), p99 = Quantile(trips, 0.99);
  Duration b50 = Quantile(busy, 0.5), b99 = Quantile(busy, 0.99);
  std::printf("message round trip, %d messages each way (runtime exit %d)\n",
              n, rc);
  std::printf("  idle seat     p50 %8.3f ms   p99 %8.3f ms\n", Ms(p50), Ms(p99));
  std::printf("  back to back  p50 %8.3f ms   p99 %8.3f ms   (p50/floor %.2f)\n",
              Ms(b50), Ms(b99), double(b50.count()) / double(floor.count()));
  std::printf("  floor         %8.3f ms = spawn %.3f + 5 x flush %.3f + "
              "2 x publish %.3f + pull %.3f + ack %.3f (medians)\n",
              Ms(floor), Ms(spawn), Ms(flush), Ms(publish), Ms(pull), Ms(ack));
  std::printf("  idle ratio    p50/floor %.2f   p99/floor %.2f   (aim: p50 "
              "within 1.25)\n",
              double(p50.count()) / double(floor.count()),
              double(p99.count()) / double(floor.count()));
  return 0;
}

}  // namespace
}  // namespace truvel::bench

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 300;
  return truvel::bench::Run(n > 0 ? n : 300);
}
