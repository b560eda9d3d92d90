// The round trip of one inbox message through the real daemon and runtime
// (published to the inbox -> the answer stored on the stream), with a
// trivial exec worker, beside its floor: raw calls measured in the same
// run that do exactly the work on the timed path, never our own classes.
//
// Idle seat (each message sent once the one before is acknowledged): the
// floor is one posix_spawn-and-wait of the same worker, three
// write+fdatasync of a journal-sized line (the "started", "running" and
// "finished" records come before the answer; "published" and "acked" come
// after it is stored, off the timed path), and three raw socket exchanges
// with the same daemon, each a connect, one request line and its answer:
// the inbox publish, the pull that takes the message, and the answer's
// durable publish.
//
// Pipelined (16 and 64 messages in flight, all published at once, timed
// until the last answer is stored, per message): the seat takes one
// message at a time, so its chain per message is the floor: the pull, the
// spawn, all five write+fdatasync, the answer's publish and the ack (the
// inbox publishes overlap it). The floor's parts are sampled between the
// idle trips, so that both see the same load.
//
//   message_roundtrip_bench [MESSAGES]    (default 300)
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "daemonclient/names.h"
#include "daemonclient/protocol.h"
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

// One raw exchange with the daemon: connect, the request line, its answer
// line, close. The answer goes to `answer` when given.
Duration Exchange(const std::string& sock, const std::string& line,
                  std::string* answer = nullptr) {
  auto t = Clock::now();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  std::string got;
  if (fd >= 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, line.data(), line.size()) == ssize_t(line.size())) {
    char buf[65536];
    for (;;) {
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k <= 0) break;
      got.append(buf, size_t(k));
      if (got.back() == '\n') break;
    }
  }
  if (fd >= 0) ::close(fd);
  Duration d = Since(t);
  if (answer) *answer = std::move(got);
  return d;
}

// One journal-sized line appended and flushed to stable storage.
Duration Flush(int fd, int i) {
  const std::string line =
      R"({"seq":)" + std::to_string(i) +
      R"(,"msg_id":"floor-message-id-0000","state":"finished","at":"2026-01-01T00:00:00.000000000Z","marker":"floor/1","result":{"kind":"done","text":"ok"}})"
      "\n";
  auto t = Clock::now();
  if (::write(fd, line.data(), line.size()) != ssize_t(line.size()) ||
      ::fdatasync(fd) != 0) {
    std::perror("floor flush");
  }
  return Since(t);
}

std::string Line(const daemonclient::Request& r) {
  return daemonclient::Marshal(r) + "\n";
}

int Run(int n) {
  testkit::Stack s;
  const std::string worker = s.WriteScript("worker.sh", kWorker);
  s.Seat("rt", {.command = worker, .scope = "bench"});
  if (Error e = s.StartDaemon()) {
    std::fprintf(stderr, "the daemon did not start: %s\n", e.message().c_str());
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
  // the same machine, on a second seat that no runtime serves. Its request
  // lines are written before the clock starts.
  namespace dc = daemonclient;
  auto fsess =
      s.client.OpenSession(Context(), {.Scope = "bench", .Seat = "floor"});
  if (!fsess) return 1;
  const std::string env = (*fsess)->Info.Env;
  const int ffd = ::open((s.dir + "/floor.jsonl").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (ffd < 0) return 1;
  const std::string answer_data =
      DumpCompact(Json{{"kind", "done"},
                       {"text", "ok"},
                       {"env", env},
                       {"seat", "floor"},
                       {"in_reply_to", "rt-0"},
                       {"thread", ""},
                       {"resume_id", ""},
                       {"at", "2026-01-01T00:00:00.000000000Z"}});
  std::vector<Duration> spawns, flushes, publishes, pulls, answers, acks;
  auto sampleFloor = [&](int i) -> bool {
    const std::string id = std::to_string(i);
    dc::Request pub{.Op = std::string(dc::kOpPublish)};
    pub.Publish = testkit::InboxRequest("floor", "fl-" + id,
                                        DumpCompact(Json{{"tenant", s.tenant},
                                                         {"env", "local"},
                                                         {"seat", "floor"},
                                                         {"text", "ping"}}));
    pub.Publish->Seat.clear();
    dc::Request pull{.Op = std::string(dc::kOpPull)};
    pull.Pull = dc::PullRequest{
        .Seat = "floor", .Consumer = "auto", .Batch = 1, .Wait = 5s};
    dc::Request ans{.Op = std::string(dc::kOpPublish)};
    ans.Publish =
        dc::PublishRequest{.Seat = "floor",
                           .Subject = dc::Subject(env, "floor", "done"),
                           .Data = answer_data,
                           .Header = {{"Nats-Msg-Id", {"fa-" + id}}},
                           .Persist = true};
    const std::string pub_line = Line(pub), pull_line = Line(pull),
                      ans_line = Line(ans);

    spawns.push_back(SpawnOnce(worker));
    for (int k = 0; k < 5; k++) flushes.push_back(Flush(ffd, i));
    publishes.push_back(Exchange(s.sock, pub_line));
    std::string got;
    pulls.push_back(Exchange(s.sock, pull_line, &got));
    answers.push_back(Exchange(s.sock, ans_line));
    // The ack's line needs the pulled message's id.
    auto j = ParseJson(got);
    const Json* evs = j ? JsonFind(*j, "events") : nullptr;
    if (!evs || !evs->is_array() || evs->empty()) {
      std::fprintf(stderr, "floor pull: %s\n", got.c_str());
      return false;
    }
    const Json* ack_id = JsonFind(evs->at(0), "ack_id");
    if (!ack_id || !ack_id->is_string()) return false;
    dc::Request ack{.Op = std::string(dc::kOpAck)};
    ack.Ack = dc::AckRequest{.ID = ack_id->get<std::string>(),
                             .Kind = std::string(dc::kAck)};
    acks.push_back(Exchange(s.sock, Line(ack)));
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
  // Pipelined: `k` messages published at once, timed until the last
  // answer is stored; the time per message.
  auto pipelined = [&](int k, int rounds, std::vector<Duration>* per) -> bool {
    for (int r = 0; r < rounds; r++) {
      std::set<std::string> open;
      auto t = Clock::now();
      for (int i = 0; i < k; i++) {
        const std::string id = Sprintf("p%d-%d-%d", k, r, i);
        if (Error e = s.Publish("rt", id, "ping")) {
          std::fprintf(stderr, "%s\n", e.message().c_str());
          return false;
        }
        open.insert(id);
      }
      while (!open.empty()) {
        auto evs = s.Read("seats.local.rt.done", after, 20s);
        if (evs.empty()) {
          std::fprintf(stderr, "pipelined: no answer in 20s\n");
          return false;
        }
        for (const auto& ev : evs) {
          after = std::max(after, ev.seq);
          open.erase(ev.json.value("in_reply_to", ""));
        }
      }
      per->push_back(Since(t) / k);
      settled(Sprintf("p%d-%d-%d", k, r, k - 1));
    }
    return true;
  };
  std::vector<Duration> pipe16, pipe64;
  if (!pipelined(16, std::max(2, n / 16), &pipe16) ||
      !pipelined(64, std::max(2, n / 64), &pipe64)) {
    return 1;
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

  ::close(ffd);
  Duration spawn = Quantile(spawns, 0.5), flush = Quantile(flushes, 0.5),
           publish = Quantile(publishes, 0.5), pull = Quantile(pulls, 0.5),
           answer = Quantile(answers, 0.5), ack = Quantile(acks, 0.5);
  Duration floor = spawn + 3 * flush + publish + pull + answer;
  Duration chain = pull + spawn + 5 * flush + answer + ack;
  Duration p50 = Quantile(trips, 0.5), p99 = Quantile(trips, 0.99);
  auto ratio = [](Duration a, Duration b) {
    return double(a.count()) / double(b.count());
  };
  std::printf("message round trip, %d messages idle (runtime exit %d)\n", n,
              rc);
  std::printf("  idle seat     p50 %8.3f ms   p99 %8.3f ms\n", Ms(p50),
              Ms(p99));
  std::printf(
      "  floor         %8.3f ms = spawn %.3f + 3 x flush %.3f + "
      "inbox publish %.3f + pull %.3f + answer publish %.3f "
      "(medians)\n",
      Ms(floor), Ms(spawn), Ms(flush), Ms(publish), Ms(pull), Ms(answer));
  std::printf(
      "  idle ratio    p50/floor %.2f   p99/floor %.2f   (aim: p50 "
      "within 1.25)\n",
      ratio(p50, floor), ratio(p99, floor));
  for (auto [k, v] : {std::pair{16, &pipe16}, std::pair{64, &pipe64}}) {
    Duration m = Quantile(*v, 0.5);
    std::printf(
        "  %2d in flight  %8.3f ms a message (median of %zu rounds)   "
        "per-message floor %.3f ms = pull + spawn + 5 x flush + "
        "answer publish + ack %.3f   ratio %.2f\n",
        k, Ms(m), v->size(), Ms(chain), Ms(ack), ratio(m, chain));
  }
  return 0;
}

}  // namespace
}  // namespace truvel::bench

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 300;
  return truvel::bench::Run(n > 0 ? n : 300);
}
