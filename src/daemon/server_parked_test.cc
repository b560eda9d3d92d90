// Waiting pulls at the scale of many seats, on each store: they hold no
// thread while they wait, and a publish wakes only the pull it can feed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "daemon/server_testutil.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

using namespace testing;

class DaemonParkedTest : public DaemonOnEachStore {};

// Whether anything came on `fd` (an answer, or its end) by now.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

TEST_P(DaemonParkedTest, APublishWakesOnlyThePullItFeeds) {
  constexpr int kSeats = 1000;
  // Each seat costs about five descriptors here: its session, its socket,
  // its pull, and the daemon's ends of both connections.
  rlimit nofile{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &nofile), 0);
  if (nofile.rlim_max != RLIM_INFINITY && nofile.rlim_max < 6 * kSeats) {
    GTEST_SKIP() << "needs " << 6 * kSeats << " descriptors";
  }
  rlimit raised = nofile;
  raised.rlim_cur = nofile.rlim_max == RLIM_INFINITY
                        ? std::max<rlim_t>(nofile.rlim_cur, 8 * kSeats)
                        : nofile.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  std::vector<std::unique_ptr<Conn>> sessions, pulls;
  for (int i = 0; i < kSeats; i++) {
    sessions.push_back(Open("s" + std::to_string(i)));
  }
  for (int i = 0; i < kSeats; i++) {
    pulls.push_back(std::make_unique<Conn>(socket_));
    pulls.back()->Send(dc::wire::Dump(Json{
        {"op", "pull"},
        {"pull",
         {{"seat", "s" + std::to_string(i)},
          {"consumer", "auto"},
          {"batch", 1},
          {"wait_ns", int64_t(std::chrono::nanoseconds(120s).count())}}}}));
  }
  ASSERT_TRUE(
      Eventually([&] { return server_->Waiting() == size_t(kSeats); }, 60s))
      << server_->Waiting();
  // Parked, not waiting on threads: the loop and the small worker pool.
  EXPECT_LE(server_->Threads(), 20u);

  constexpr int kChosen = 417;
  Json pub = Publish("seats.local.s417.inbox", "for one", "m-one");
  ASSERT_TRUE(pub.value("ok", false)) << pub.dump();
  Json got = pulls[kChosen]->Read(30s);
  ASSERT_EQ(got["events"].size(), 1u) << got.dump();
  EXPECT_EQ(got["events"][0]["subject"], "seats.local.s417.inbox");
  EXPECT_EQ(got["events"][0]["delivered"], 1);

  // The others stay parked: none was answered, and all still wait.
  ASSERT_TRUE(
      Eventually([&] { return server_->Waiting() == size_t(kSeats - 1); }, 30s))
      << server_->Waiting();
  for (int i = 0; i < kSeats; i++) {
    if (i != kChosen) {
      EXPECT_FALSE(Readable(pulls[i]->fd())) << "seat " << i;
    }
  }
  EXPECT_LE(server_->Threads(), 20u);

  // A pull's caller that hangs up leaves the wait; its seat's message is
  // then there for the next pull.
  pulls[3]->Close();
  ASSERT_TRUE(Eventually(
      [&] { return server_->Waiting() == size_t(kSeats - 2); }, 30s));
  ASSERT_TRUE(Publish("seats.local.s3.inbox", "x", "m-3").value("ok", false));
  Json next = Pull("s3", 10s);
  ASSERT_EQ(next["events"].size(), 1u) << next.dump();
  EXPECT_EQ(next["events"][0]["delivered"], 1);

  pulls.clear();
  sessions.clear();
  StopDaemon();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &nofile), 0);
}

// A session may not ask for an ack wait longer than the duplicate window:
// a message that came back after its answer's id was forgotten could be
// answered twice.
TEST_P(DaemonParkedTest, ASessionsAckWaitMustFitTheDuplicateWindow) {
  duplicate_window_ = 10min;
  RestartDaemon();
  Conn c(socket_);
  c.Send(dc::wire::Dump(Json{
      {"op", "session"},
      {"session",
       {{"scope", "seat"},
        {"seat", "alpha"},
        {"ack_wait_ns", int64_t(std::chrono::nanoseconds(20min).count())}}}}));
  Json a = c.Read();
  EXPECT_EQ(Code(a), "bad_request") << a.dump();
  EXPECT_EQ(a.value("error", ""),
            "ack_wait 20m exceeds the daemon's duplicate window 10m");
  // Within it, the session opens.
  Conn ok(socket_);
  ok.Send(dc::wire::Dump(Json{
      {"op", "session"},
      {"session",
       {{"scope", "seat"},
        {"seat", "alpha"},
        {"ack_wait_ns", int64_t(std::chrono::nanoseconds(6min).count())}}}}));
  EXPECT_TRUE(ok.Read().value("ok", false));
}

INSTANTIATE_TEST_SUITE_P(Stores, DaemonParkedTest,
                         ::testing::ValuesIn(BackendNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace truvel::daemon
