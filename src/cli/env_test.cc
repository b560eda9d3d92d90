#include "cli/env.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace truvel::cli {
namespace {

// The default signal watch fires on SIGTERM whichever thread takes it, and
// its stop puts the previous handling back.
TEST(Env, SignalsCancelAndStopRestores) {
  struct sigaction before {
  }, intBefore{};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &before), 0);
  ASSERT_EQ(sigaction(SIGINT, nullptr, &intBefore), 0);
  Env env = FillEnv(Env{});
  for (int sig : {SIGTERM, SIGINT}) {
    auto [ctx, stop] = env.Signals(Context::Background());
    ASSERT_FALSE(ctx.Done());
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(20)));
    stop();
    stop();  // a second stop does nothing
  }
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);

  // A watch dropped without its stop still stops.
  { auto dropped = env.Signals(Context::Background()); }
  struct sigaction intAfter {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &intAfter), 0);
  EXPECT_EQ(intAfter.sa_handler, intBefore.sa_handler);
}

}  // namespace
}  // namespace truvel::cli
