// SIGKILL of the runtime in the moments after a turn's "started" record:
// before its worker exists, while it starts, before the record naming its
// group is durable. The next start finds and kills what was left, so no
// worker outlives the runtime, and every message is still answered once.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "base/fd.h"
#include "message_stack.h"

namespace truvel::e2e {
namespace {

using testkit::Count;
using testkit::WorkersOf;

using SpawnWindow = Stack;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kKills = 8;
#else
constexpr int kKills = 30;
#endif
// More messages than kills: a kill spends a delivery of the message it hit.
constexpr int kMessages = kKills + 10;

// The workers of `seat` whose group leader is not a child of `runtime`:
// what an earlier runtime left behind.
std::vector<pid_t> strays(const std::string& seat, pid_t runtime) {
  std::vector<pid_t> out;
  for (pid_t pid : WorkersOf(seat)) {
    pid_t leader = ::getpgid(pid);
    if (leader < 0) continue;  // gone meanwhile
    std::string stat = ReadFile("/proc/" + std::to_string(leader) + "/stat");
    // "pid (comm) state ppid ...": comm may hold spaces, not ')'s at its end.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != runtime) out.push_back(pid);
  }
  return out;
}

// How many "started" records the journal at `path` holds.
size_t startedIn(const std::string& path) {
  return Count(ReadFile(path), "\"state\":\"started\"");
}

TEST_F(SpawnWindow, NoWorkerOutlivesAKillJustAfterItsTurnStarted) {
  StartDaemon({"--ack-wait", "2s"});
  Seat("spawn", "answer.sh", {"1"});
  for (int i = 0; i < kMessages; i++) {
    Publish("spawn", "s-" + std::to_string(i), "message " + std::to_string(i));
  }
  const std::string journal = dir + "/state/truvel/runtime/spawn.jsonl";

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 1500);
  for (int k = 0; k < kKills; k++) {
    size_t opened = Count(RuntimeLog(), "msg=\"seat session open\"");
    StartRuntime();
    ASSERT_TRUE(testkit::Eventually(
        [&] {
          return Count(RuntimeLog(), "msg=\"seat session open\"") > opened;
        },
        60s))
        << "round " << k;
    // Served only after what the killed runtime left was killed.
    EXPECT_TRUE(strays("spawn", runtime->pid()).empty()) << "round " << k;
    // The journal was rewritten by the start: watch the file it is now.
    UniqueFd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(in.valid());
    ASSERT_GE(::inotify_add_watch(in.get(), journal.c_str(), IN_MODIFY), 0);
    const size_t before = startedIn(journal);
    const auto deadline = SteadyClock::now() + 60s;
    while (startedIn(journal) == before) {
      ASSERT_LT(SteadyClock::now(), deadline) << "round " << k;
      pollfd p{in.get(), POLLIN, 0};
      (void)::poll(&p, 1, 100);
      char buf[4096];
      while (::read(in.get(), buf, sizeof buf) > 0) {
      }
    }
    const auto until =
        SteadyClock::now() + std::chrono::microseconds(delay_us(rng));
    while (SteadyClock::now() < until) {
    }
    runtime->Signal(SIGKILL);
    ASSERT_EQ(runtime->Wait(30s), 128 + SIGKILL);
    runtime.reset();
  }

  StartRuntime();
  auto answered = [&] {
    std::set<std::string> replied;
    for (const auto& a : Answers("spawn")) {
      replied.insert(a.json.value("in_reply_to", ""));
    }
    return replied.size();
  };
  ASSERT_TRUE(testkit::Eventually(
      [&] { return answered() == size_t(kMessages); }, 120s))
      << answered() << " of " << kMessages << " answered";
  EXPECT_EQ(StopRuntime(), 0);
  std::map<std::string, std::set<std::string>> ids;
  for (const auto& a : Answers("spawn")) {
    ids[a.json.value("in_reply_to", "")].insert(a.msg_id);
  }
  for (const auto& [id, got] : ids) EXPECT_EQ(got.size(), 1u) << id;
  EXPECT_TRUE(testkit::Eventually([] { return WorkersOf("spawn").empty(); }))
      << "workers left: " << WorkersOf("spawn").size();
}

}  // namespace
}  // namespace truvel::e2e
