#include "cli/env.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace truvel::cli {
namespace {

// The default signal hook fires on SIGTERM and SIGINT whichever thread
// takes them; once stopped (or dropped), a derived context no longer hears
// them, and the process, whose watch lives on, is not ended by them.
TEST(Env, SignalsCancelAndStopDetaches) {
  Env env = FillEnv(Env{});
  for (int sig : {SIGTERM, SIGINT}) {
    auto [ctx, stop] = env.Signals(Context::Background());
    ASSERT_FALSE(ctx.Done());
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(20)));
    stop();
    stop();  // a second stop does nothing
  }
  auto [stopped, stop] = env.Signals(Context::Background());
  stop();
  auto [dropped, probe] = [&] {
    auto d = env.Signals(Context::Background());
    auto p = env.Signals(Context::Background());
    return std::pair{d.first, p};
  }();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(probe.first.WaitFor(std::chrono::seconds(20)));
  probe.second();
  EXPECT_FALSE(stopped.Done());
  EXPECT_FALSE(dropped.Done());
}

}  // namespace
}  // namespace truvel::cli
