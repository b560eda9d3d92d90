// The long crash soak of the message path: a stream of messages while the
// runtime is killed with SIGKILL at random moments, and every few rounds
// the daemon too, each started again. At the end every message must have
// exactly one answer (one "Nats-Msg-Id" among the answers that reply to
// it), none may be unanswered, and no worker may be left.
//
//   message_soak_bench [MESSAGES] [ROUNDS]    (default 400 and 80)
//
// Exits 1 when the exactly-once property failed.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>

#include "message_stack.h"

namespace truvel::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kWorker[] =
    "#!/bin/sh\n"
    "cat >/dev/null\n"
    "sleep 0.0$(($$ % 5))\n"
    "printf '{\"kind\":\"done\",\"text\":\"answer to %s\"}\\n' "
    "\"$TRUVEL_MSG_ID\"\n";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    n++;
  }
  return n;
}

size_t Workers(const std::string& seat) {
  size_t n = 0;
  const std::string want = "TRUVEL_RUNTIME_TURN=" + seat + "/";
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = ReadFile("/proc/" + name + "/environ");
    if (env.find(std::string(1, '\0') + want) != std::string::npos ||
        env.compare(0, want.size(), want) == 0) {
      n++;
    }
  }
  closedir(d);
  return n;
}

int Run(int messages, int rounds) {
  auto start = Clock::now();
  Stack s;
  s.Seat("soak", kWorker);
  const std::vector<std::string> daemon_args{"--ack-wait", "2s"};
  if (!s.StartDaemon(daemon_args)) return 1;
  for (int i = 0; i < messages; i++) {
    if (s.Publish("soak", "s-" + std::to_string(i), "m")) return 1;
  }

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 400);
  int daemon_kills = 0;
  for (int r = 0; r < rounds; r++) {
    size_t opened = Count(s.RuntimeLog(), "msg=\"seat session open\"");
    s.StartRuntime();
    for (int i = 0; i < 6000; i++) {
      if (Count(s.RuntimeLog(), "msg=\"seat session open\"") > opened) break;
      Sleep(Context(), 10ms);
    }
    Sleep(Context(), std::chrono::milliseconds(pause_ms(rng)));
    if (r % 5 == 4) {
      // The daemon first: the runtime loses its session mid-work.
      s.daemon->Signal(SIGKILL);
      s.daemon->Wait();
      daemon_kills++;
      Sleep(Context(), std::chrono::milliseconds(pause_ms(rng)));
      s.runtime->Signal(SIGKILL);
      s.runtime->Wait();
      if (!s.StartDaemon(daemon_args)) return 1;
    } else {
      s.runtime->Signal(SIGKILL);
      s.runtime->Wait();
    }
    s.runtime.reset();
  }

  s.StartRuntime();
  std::map<std::string, std::set<std::string>> ids;
  size_t stored = 0;
  for (int i = 0; i < 6000; i++) {
    ids.clear();
    stored = 0;
    for (const char* kind : {"done", "blocked"}) {
      for (const auto& ev : s.Read(std::string("seats.local.soak.") + kind)) {
        auto j = ParseJson(ev.Data);
        if (!j) continue;
        ids[j->value("in_reply_to", "")].insert(ev.MsgID());
        stored++;
      }
    }
    if (ids.size() >= size_t(messages)) break;
    Sleep(Context(), 50ms);
  }
  s.runtime->Signal(SIGTERM);
  int rc = s.runtime->Wait();

  size_t unanswered = 0, twice = 0;
  for (int i = 0; i < messages; i++) {
    auto it = ids.find("s-" + std::to_string(i));
    if (it == ids.end()) {
      unanswered++;
    } else if (it->second.size() != 1) {
      twice++;
    }
  }
  size_t left = 0;
  for (int i = 0; i < 200 && (left = Workers("soak")) != 0; i++) {
    Sleep(Context(), 50ms);
  }
  std::string log = s.RuntimeLog();
  auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() -
                                                               start);
  std::printf("message soak: %d messages, %d runtime kills (%d with the "
              "daemon), %lld s\n",
              messages, rounds, daemon_kills, (long long)took.count());
  std::printf("  answered %zu, unanswered %zu, answered twice %zu, stored "
              "answer events %zu, workers left %zu, last runtime exit %d\n",
              ids.size(), unanswered, twice, stored, left, rc);
  std::printf("  turns cut by a kill %zu, kept answers republished %zu, "
              "redeliveries only acked %zu\n",
              Count(log, "msg=\"a turn of a previous run did not finish\""),
              Count(log, "msg=\"redelivered after its turn finished"),
              Count(log, "msg=\"redelivered after its answer was published"));
  bool ok = unanswered == 0 && twice == 0 && left == 0 && rc == 0;
  std::printf("  %s\n", ok ? "exactly once: ok" : "exactly once: FAILED");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace truvel::bench

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::atoi(argv[1]) : 400;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 80;
  return truvel::bench::Run(messages > 0 ? messages : 400,
                            rounds > 0 ? rounds : 80);
}
