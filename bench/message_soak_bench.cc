// The long crash soak of the message path: a stream of messages while the
// runtime is killed with SIGKILL at random moments, and every few rounds
// the daemon too, each started again. At the end every message must have
// exactly one answer (one "Nats-Msg-Id" among the answers that reply to
// it), none may be unanswered, and no worker may be left. There is no
// floor: it checks that property, and reports no speed.
//
//   message_soak_bench [MESSAGES] [ROUNDS]    (default 400 and 80)
//
// Exits 1 when the exactly-once property failed.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "kit/stack.h"

namespace truvel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::Count;

constexpr char kWorker[] =
    "#!/bin/sh\n"
    "cat >/dev/null\n"
    "sleep 0.0$(($$ % 5))\n"
    "printf '{\"kind\":\"done\",\"text\":\"answer to %s\"}\\n' "
    "\"$TRUVEL_MSG_ID\"\n";

size_t Workers(const std::string& seat) {
  return testkit::WorkersOf(seat).size();
}

int Run(int messages, int rounds) {
  auto start = Clock::now();
  testkit::Stack s;
  s.Seat("soak",
         {.command = s.WriteScript("worker.sh", kWorker), .scope = "bench"});
  const std::vector<std::string> daemon_args{"--ack-wait", "2s"};
  if (Error e = s.StartDaemon(daemon_args)) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  for (int i = 0; i < messages; i++) {
    if (s.Publish("soak", "s-" + std::to_string(i), "m")) return 1;
  }

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 400);
  int daemon_kills = 0;
  for (int r = 0; r < rounds; r++) {
    size_t opened = Count(s.RuntimeLog(), "msg=\"seat session open\"");
    s.StartRuntime({.debug = false});
    for (int i = 0; i < 6000; i++) {
      if (Count(s.RuntimeLog(), "msg=\"seat session open\"") > opened) break;
      (void)Sleep(Context(), 10ms);
    }
    (void)Sleep(Context(), std::chrono::milliseconds(pause_ms(rng)));
    if (r % 5 == 4) {
      // The daemon first: the runtime loses its session mid-work.
      s.daemon->Signal(SIGKILL);
      s.daemon->Wait();
      daemon_kills++;
      (void)Sleep(Context(), std::chrono::milliseconds(pause_ms(rng)));
      s.runtime->Signal(SIGKILL);
      s.runtime->Wait();
      if (Error e = s.StartDaemon(daemon_args)) {
        std::fprintf(stderr, "%s\n", e.message().c_str());
        return 1;
      }
    } else {
      s.runtime->Signal(SIGKILL);
      s.runtime->Wait();
    }
    s.runtime.reset();
  }

  s.StartRuntime({.debug = false});
  std::map<std::string, std::set<std::string>> ids;
  size_t stored = 0;
  for (int i = 0; i < 6000; i++) {
    ids.clear();
    stored = 0;
    for (const char* kind : {"done", "blocked"}) {
      for (const auto& ev : s.Read(std::string("seats.local.soak.") + kind)) {
        if (!ev.json.is_object()) continue;
        ids[ev.json.value("in_reply_to", "")].insert(ev.msg_id);
        stored++;
      }
    }
    if (ids.size() >= size_t(messages)) break;
    (void)Sleep(Context(), 50ms);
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
    (void)Sleep(Context(), 50ms);
  }
  std::string log = s.RuntimeLog();
  auto took =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  std::printf(
      "message soak: %d messages, %d runtime kills (%d with the "
      "daemon), %lld s\n",
      messages, rounds, daemon_kills, (long long)took.count());
  std::printf(
      "  answered %zu, unanswered %zu, answered twice %zu, stored "
      "answer events %zu, workers left %zu, last runtime exit %d\n",
      ids.size(), unanswered, twice, stored, left, rc);
  std::printf(
      "  turns cut by a kill %zu, kept answers republished %zu, "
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
  // atoi gives 0 for text that is no number, so such arguments, like zero and negative ones, fall
  // back to the defaults.
  return truvel::bench::Run(messages > 0 ? messages : 400,
                            rounds > 0 ? rounds : 80);
}
