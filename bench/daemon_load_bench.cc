// The daemon under load from other processes: a real `truvel daemon`, then
// 5,000 idle connections and 1,000 held seat sessions opened by helper
// processes (this same program, run in a helper mode). Beside the same
// figures with none open it prints the round trip of `status` (p50, p99,
// max over 2,000 calls) through the client, and read raw without decoding
// (the daemon's share), the daemon's resident memory and its threads; then
// the daemon's memory after big publishes, and how long a stream read whose
// wildcard matches nothing takes while the stream holds big messages.
// Then publishes and acks with 0, 200 and 1,000 pulls parked on other
// seats (each seat's session held, its pull waiting): publish p50/p99, and
// the round trip publish -> pull -> ack of one seat, with the daemon's
// threads; the floor is the same with none parked, in the same run.
//
//   daemon_load_bench [TRUVEL_BINARY]     (default: ../src/app/truvel)
//
// The folder is TRUVEL_BENCH_DIR when set, else /tmp.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/unix_socket.h"
#include "daemonclient/client.h"

extern char** environ;

using namespace std::chrono_literals;
namespace dc = truvel::daemonclient;
using truvel::Context;
using truvel::Duration;
using truvel::SteadyClock;

namespace {

void RaiseFdLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::string StatusField(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key + ":")) {
      std::istringstream ss(line.substr(key.size() + 1));
      std::string v;
      ss >> v;
      return v;
    }
  }
  return "?";
}

pid_t Spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, copy[0].c_str(), &fa, nullptr, argv.data(), environ) !=
      0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs this program in a helper mode and waits for its "ready" line.
struct Helper {
  pid_t pid = -1;
  bool Start(const std::string& self, const std::string& mode,
             const std::string& socket, int n) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    pid = Spawn({self, mode, socket, std::to_string(n)}, p[1]);
    close(p[1]);
    char buf[16];
    ssize_t got = read(p[0], buf, sizeof buf);  // "ready\n", or EOF on failure
    close(p[0]);
    return pid > 0 && got > 0;
  }
  ~Helper() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Helper: `n` connections that never send a byte.
int IdleMode(const std::string& socket, int n) {
  RaiseFdLimit();
  std::vector<truvel::UniqueFd> conns;
  for (int i = 0; i < n; i++) {
    auto c = truvel::DialUnix(Context(), socket, 10s);
    if (!c) {
      fprintf(stderr, "idle %d: %s\n", i, c.error().message().c_str());
      return 1;
    }
    conns.push_back(std::move(*c));
  }
  if (write(1, "ready\n", 6) != 6) return 1;
  pause();
  return 0;
}

// Helper: `n` held seat sessions, as a supervisor holds them.
int SessionsMode(const std::string& socket, int n) {
  RaiseFdLimit();
  dc::Client client = dc::New(socket);
  std::vector<std::unique_ptr<dc::Session>> held;
  for (int i = 0; i < n; i++) {
    std::string seat = "seat" + std::to_string(i);
    auto s =
        client.OpenSession(Context(), {"seat", "", "bench/" + seat, 0, seat});
    if (!s) {
      fprintf(stderr, "session %d: %s\n", i, s.error().message().c_str());
      return 1;
    }
    held.push_back(std::move(*s));
  }
  std::string line = "ready " + StatusField(getpid(), "Threads") + "\n";
  if (write(1, line.data(), line.size()) < 0) return 1;
  pause();
  return 0;
}

// Helper: `n` seats, each with its session held and one pull waiting (an
// hour), as every seat of a runtime keeps one.
int PullsMode(const std::string& socket, int n) {
  RaiseFdLimit();
  dc::Client client = dc::New(socket);
  std::vector<std::unique_ptr<dc::Session>> held;
  std::vector<truvel::UniqueFd> pulls;
  for (int i = 0; i < n; i++) {
    std::string seat = "p" + std::to_string(n) + "-" + std::to_string(i);
    auto s =
        client.OpenSession(Context(), {"seat", "", "bench/" + seat, 0, seat});
    if (!s) {
      fprintf(stderr, "session %d: %s\n", i, s.error().message().c_str());
      return 1;
    }
    held.push_back(std::move(*s));
    auto c = truvel::DialUnix(Context(), socket, 10s);
    if (!c) return 1;
    std::string req = "{\"op\":\"pull\",\"pull\":{\"seat\":\"" + seat +
                      "\",\"consumer\":\"auto\",\"batch\":1,"
                      "\"wait_ns\":3600000000000}}\n";
    if (truvel::WriteAll(Context(), c->get(), req)) return 1;
    pulls.push_back(std::move(*c));
  }
  // Every pull is in before the parent measures.
  if (!client.Status(Context())) return 1;
  if (write(1, "ready\n", 6) != 6) return 1;
  pause();
  return 0;
}

struct Message {
  double publish_p50, publish_p99, cycle_p50, cycle_p99;
  std::string threads;
};

double Ms(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Publishes to one seat's inbox, and the whole cycle of one message:
// publish, the seat's pull, its ack.
Message MeasureMessages(const dc::Client& client, const dc::Session& seat,
                        pid_t daemon, int calls) {
  std::vector<double> pub, cycle;
  dc::Client on_seat = dc::New(seat.Info.Socket);
  static int counter = 0;
  for (int i = 0; i < calls; i++) {
    dc::PublishRequest p;
    p.Subject = seat.Info.Inbox;
    p.Data = "{\"text\":\"hello\"}";
    p.Header = {{"Nats-Msg-Id", {"bench-" + std::to_string(counter++)}}};
    p.Persist = true;
    auto t0 = SteadyClock::now();
    auto r = client.Publish(Context(), p);
    auto t1 = SteadyClock::now();
    if (!r) {
      fprintf(stderr, "publish: %s\n", r.error().message().c_str());
      exit(1);
    }
    auto ev = on_seat.Pull(Context(), seat.Info.Seat, 10s);
    if (!ev || !*ev) {
      fprintf(stderr, "pull: nothing\n");
      exit(1);
    }
    if (auto e = on_seat.Ack(Context(), (*ev)->AckID, dc::kAck); e) {
      fprintf(stderr, "ack: %s\n", e.message().c_str());
      exit(1);
    }
    auto t2 = SteadyClock::now();
    pub.push_back(Ms(t0, t1));
    cycle.push_back(Ms(t0, t2));
  }
  std::sort(pub.begin(), pub.end());
  std::sort(cycle.begin(), cycle.end());
  return Message{pub[pub.size() / 2], pub[pub.size() * 99 / 100],
                 cycle[cycle.size() / 2], cycle[cycle.size() * 99 / 100],
                 StatusField(daemon, "Threads")};
}

void PrintMessages(const char* what, const Message& m, const Message& floor) {
  printf(
      "%-28s publish p50 %6.3f p99 %6.3f ms (%.2fx) | publish->pull->ack "
      "p50 %6.3f p99 %6.3f ms (%.2fx) | daemon threads %s\n",
      what, m.publish_p50, m.publish_p99, m.publish_p50 / floor.publish_p50,
      m.cycle_p50, m.cycle_p99, m.cycle_p50 / floor.cycle_p50,
      m.threads.c_str());
}

struct Figures {
  double p50_ms, p99_ms, max_ms;
  double raw_p50_ms, raw_p99_ms;  // the answer read whole, not decoded
  std::string rss_kb, threads;
};

// One status round trip on a raw connection: the daemon's share of it.
double RawStatusMs(const std::string& socket) {
  auto t0 = SteadyClock::now();
  auto c = truvel::DialUnix(Context(), socket, 10s);
  if (!c) exit(1);
  if (truvel::WriteAll(Context(), c->get(), "{\"op\":\"status\"}\n")) exit(1);
  truvel::LineReader r(c->get(), 64 << 20, 1 << 20);
  if (!r.ReadLine(Context(), SteadyClock::now() + 30s)) exit(1);
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0)
      .count();
}

Figures Measure(const dc::Client& client, pid_t daemon, int calls = 2000) {
  std::vector<double> raw;
  for (int i = 0; i < calls; i++) raw.push_back(RawStatusMs(client.Path));
  std::sort(raw.begin(), raw.end());
  std::vector<double> ms;
  for (int i = 0; i < calls; i++) {
    auto t0 = SteadyClock::now();
    auto st = client.Status(Context());
    auto t1 = SteadyClock::now();
    if (!st) {
      fprintf(stderr, "status: %s\n", st.error().message().c_str());
      exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return Figures{ms[ms.size() / 2],
                 ms[ms.size() * 99 / 100],
                 ms.back(),
                 raw[raw.size() / 2],
                 raw[raw.size() * 99 / 100],
                 StatusField(daemon, "VmRSS"),
                 StatusField(daemon, "Threads")};
}

void Print(const char* what, const Figures& f) {
  printf(
      "%-40s client p50 %6.3f p99 %6.3f max %7.3f ms | raw p50 %6.3f "
      "p99 %6.3f ms | RSS %6s kB | threads %s\n",
      what, f.p50_ms, f.p99_ms, f.max_ms, f.raw_p50_ms, f.raw_p99_ms,
      f.rss_kb.c_str(), f.threads.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = std::filesystem::canonical("/proc/self/exe");
  if (argc == 4 && std::string(argv[1]) == "idle") {
    return IdleMode(argv[2], atoi(argv[3]));
  }
  if (argc == 4 && std::string(argv[1]) == "sessions") {
    return SessionsMode(argv[2], atoi(argv[3]));
  }
  if (argc == 4 && std::string(argv[1]) == "pulls") {
    return PullsMode(argv[2], atoi(argv[3]));
  }
  std::string truvel =
      argc > 1 ? argv[1]
               : (std::filesystem::path(self).parent_path().parent_path() /
                  "src/app/truvel")
                     .string();
  const char* base = getenv("TRUVEL_BENCH_DIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tvl.XXXXXX";
  std::string dir = mkdtemp(tmpl.data());
  std::string socket = dir + "/run/d.sock";
  // Idle connections stay for the whole run rather than the usual seconds.
  pid_t daemon =
      Spawn({truvel, "daemon", "--socket", socket, "--data", dir + "/data",
             "--request-timeout", "1h", "--log-level", "error"});
  dc::Client client = dc::New(socket);
  for (int i = 0; i < 500 && !client.Status(Context()); i++) {
    std::this_thread::sleep_for(20ms);  // waiting for a process to start
  }

  Print("none open", Measure(client, daemon));
  {
    Helper idle, sessions;
    if (!idle.Start(self, "idle", socket, 5000)) {
      fprintf(stderr, "idle connections could not be opened\n");
      return 1;
    }
    Print("5,000 idle connections", Measure(client, daemon));
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return 1;
    sessions.pid = Spawn({self, "sessions", socket, "1000"}, p[1]);
    close(p[1]);
    char buf[64] = {};
    ssize_t got = read(p[0], buf, sizeof buf - 1);
    close(p[0]);
    if (got <= 0) {
      fprintf(stderr, "sessions could not be opened\n");
      return 1;
    }
    Print("5,000 idle connections + 1,000 sessions", Measure(client, daemon));
    std::string line(buf);
    printf("the process holding 1,000 sessions runs %s threads\n",
           line.substr(6, line.find('\n') - 6).c_str());
  }
  // Helpers gone: their connections and sessions with them.
  for (int i = 0; i < 500; i++) {
    auto st = client.Status(Context());
    if (st && st->Sessions.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  Print("all closed again", Measure(client, daemon, 500));

  // Big publishes: memory goes back after them.
  std::string big(8 << 20, 'b');
  for (int i = 0; i < 10; i++) {
    dc::PublishRequest p;
    p.Subject = "seats.local.big.done";
    p.Data = big;
    p.Persist = true;
    if (auto r = client.Publish(Context(), p); !r) {
      fprintf(stderr, "publish: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  Print("after ten publishes of 8 MiB", Measure(client, daemon, 200));

  // A wildcard that matches nothing, with the big messages stored.
  std::vector<double> ms;
  for (int i = 0; i < 50; i++) {
    auto t0 = SteadyClock::now();
    auto r = client.StreamRead(
        Context(), dc::StreamReadRequest{.Subject = "seats.*.nobody.>"});
    auto t1 = SteadyClock::now();
    if (!r) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  printf(
      "stream_read of a wildcard matching nothing (80 MiB stored): p50 "
      "%.3f ms, max %.3f ms\n",
      ms[ms.size() / 2], ms.back());

  // Messages beside parked pulls of other seats.
  {
    auto seat = client.OpenSession(Context(),
                                   {"seat", "", "bench/target", 0, "target"});
    if (!seat) {
      fprintf(stderr, "session: %s\n", seat.error().message().c_str());
      return 1;
    }
    constexpr int kCalls = 1000;
    Message floor = MeasureMessages(client, **seat, daemon, kCalls);
    PrintMessages("none parked (floor)", floor, floor);
    for (int n : {200, 1000}) {
      Helper pulls;
      if (!pulls.Start(self, "pulls", socket, n)) {
        fprintf(stderr, "parked pulls could not be opened\n");
        return 1;
      }
      std::string what = std::to_string(n) + " parked pulls";
      PrintMessages(what.c_str(),
                    MeasureMessages(client, **seat, daemon, kCalls), floor);
      printf("  daemon RSS with %d parked: %s kB\n", n,
             StatusField(daemon, "VmRSS").c_str());
    }
  }

  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
