// Kills a process that is appending to a journal at random moments and
// checks that every Add it saw succeed is there when the journal reopens.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"

namespace truvel::journal {
namespace {

std::string msgID(int round, uint32_t i) {
  return "r" + std::to_string(round) + "-" + std::to_string(i);
}

// What the child reports besides the index of each record it added.
constexpr uint32_t kOpening = 0xffffffff;
constexpr uint32_t kOpened = 0xfffffffe;

// The child: opens the journal (which compacts and rewrites it, so a kill
// can land in the rewrite too), then appends records, reporting the index
// of each one on `report` once its Add has returned. After `limit` records
// it waits to be killed, which keeps the journal under the compaction cap.
[[noreturn]] void appendUntilKilled(const std::string& dir, int round,
                                    uint32_t limit, int report) {
  auto say = [report](uint32_t what) {
    if (::write(report, &what, sizeof what) != sizeof what) _exit(5);
  };
  say(kOpening);
  auto j = Journal::Open(dir, "ops");
  if (!j) _exit(3);
  say(kOpened);
  std::mt19937 rng{uint32_t(round)};
  for (uint32_t i = 0; i < limit; i++) {
    Record r{.Seq = i + 1,
             .MsgID = msgID(round, i),
             .State = i % 2 == 0 ? "started" : "finished",
             .ThreadID = "t" + std::to_string(i % 7)};
    // Lines of a few bytes up to a few pages, so that a kill can also
    // catch a write halfway.
    if (i % 8 == 1) {
      r.Result = "\"" + std::string(rng() % 6000, 'x') + "\"";
    }
    if ((*j)->Add(std::move(r))) _exit(4);
    say(i);
  }
  for (;;) ::pause();
}

TEST(JournalCrashTest, EveryAcknowledgedAddSurvivesAKill) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "journal-crash-XXXXXX")
          .string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl + "/state";
  const std::string path = dir + "/ops.jsonl";

  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

#if defined(TRUVEL_TSAN) || defined(TRUVEL_ASAN)
  constexpr int kRounds = 12;  // each round costs several times as much
#else
  constexpr int kRounds = 24;
#endif
  std::set<std::string> acknowledged;
  int kills_in_open = 0;
  // How long the child's open took last time: kills meant for the open
  // land at a random point within that span.
  std::chrono::microseconds open_took(1000);
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every other round the kill aims at the open, the rest at appends.
    const bool during_open = round % 2 == 1;
    const uint32_t wait_for = during_open ? 0 : 1 + rng() % 40;
    const auto delay = std::chrono::microseconds(
        rng() % uint32_t(during_open ? open_took.count() + 1 : 3000));

    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      appendUntilKilled(dir, round, wait_for + 20, p[1]);
    }
    ::close(p[1]);

    uint32_t got = 0;
    bool opened = false;
    std::chrono::steady_clock::time_point opening;
    // Reads one report; false once the child is gone.
    auto readReport = [&] {
      uint32_t what;
      ssize_t n;
      do {
        // A child that hangs fails the round rather than the whole run.
        struct pollfd pfd = {.fd = p[0], .events = POLLIN};
        if (::poll(&pfd, 1, 60'000) == 0) {
          ADD_FAILURE() << "the child reported nothing for 60s";
          ::kill(pid, SIGKILL);
        }
        n = ::read(p[0], &what, sizeof what);
      } while (n < 0 && errno == EINTR);
      if (n != sizeof what) return false;
      if (what == kOpening) {
        opening = std::chrono::steady_clock::now();
      } else if (what == kOpened) {
        opened = true;
        if (!during_open) {
          open_took = std::chrono::duration_cast<std::chrono::microseconds>(
              std::chrono::steady_clock::now() - opening);
        }
      } else {
        acknowledged.insert(msgID(round, what));
        got++;
      }
      return true;
    };
    bool alive = readReport();  // the child is about to open
    while (!during_open && alive && got < wait_for) {
      alive = readReport();
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    // Whatever it reported before it died counts as well.
    while (readReport()) {
    }
    ::close(p[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended on its own, status " << status;
    ASSERT_TRUE(alive && (during_open || got >= wait_for));
    if (during_open) kills_in_open += opened ? 0 : 1;

    // Appends are whole lines: only the very last one can be cut short.
    {
      std::ifstream in(path);
      std::vector<std::string> lines;
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      for (size_t i = 0; i + 1 < lines.size(); i++) {
        ASSERT_TRUE(DecodeRecord(lines[i])) << "line " << i + 1;
      }
    }

    auto j = Journal::Open(dir, "ops");
    ASSERT_TRUE(j) << j.error().message();
    for (const std::string& id : acknowledged) {
      ASSERT_TRUE((*j)->Last(id)) << id << " was lost";
    }
    ASSERT_TRUE((*j)->Close().ok());
  }
  std::filesystem::remove_all(tmpl);
  // Most kills aimed at the open should have landed in it; the count is
  // printed to show the test did what it means to.
  std::printf("kills during the open: %d of %d\n", kills_in_open, kRounds / 2);
}

}  // namespace
}  // namespace truvel::journal
