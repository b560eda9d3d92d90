#include "base/signal_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace truvel {
namespace {

constexpr Duration kPatience = std::chrono::seconds(30);

void (*handlerOf(int sig))(int) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

// One watch per process; derived contexts come and go in any order, and
// each hears the signal as long as it has not stopped listening.
TEST(SignalWatch, DerivedContextsInAnyOrder) {
  auto before = handlerOf(SIGTERM);
  auto beforeInt = handlerOf(SIGINT);
  {
    auto w = SignalWatch::Start();
    ASSERT_TRUE(w.has_value()) << w.error().message();
    auto again = SignalWatch::Start();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "signal watch: already started");

    // The inner one stops first; the outer still hears SIGTERM.
    auto [outer, stopOuter] = WatchSignals({});
    auto [inner, stopInner] = WatchSignals(outer);
    stopInner();
    stopInner();
    // Stopping from a callback of the context it watches must not wait
    // for itself.
    auto [selfStopped, stopSelf] = WatchSignals({});
    DoneHandle h = selfStopped.OnDone([&, s = stopSelf] { s(); });
    Context first = (*w)->ctx();
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(outer.WaitFor(kPatience));
    EXPECT_EQ(outer.Cause().message(), "received SIGTERM");
    EXPECT_TRUE(first.Done());
    EXPECT_FALSE((*w)->ctx().Done());  // the next signal's
    EXPECT_TRUE(selfStopped.WaitFor(kPatience));
    stopOuter();
  }
  EXPECT_EQ(handlerOf(SIGTERM), before);

  {
    // The outer one stops first: the inner, still listening, gets the
    // signal and the process lives on.
    auto w = SignalWatch::Start();
    ASSERT_TRUE(w.has_value());
    auto [outer, stopOuter] = WatchSignals({});
    auto [inner, stopInner] = WatchSignals(outer);
    stopOuter();
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_TRUE(inner.WaitFor(kPatience));
    EXPECT_EQ(inner.Cause().message(), "received SIGINT");
    EXPECT_FALSE(outer.Done());
  }
  EXPECT_EQ(handlerOf(SIGINT), beforeInt);
}

// SIGHUP asks for the same end as SIGTERM; once nothing listens, the
// signals' own dispositions are back although the watch still runs.
TEST(SignalWatch, HangupAndTheLastListener) {
  auto before = handlerOf(SIGHUP);
  auto w = SignalWatch::Start();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);  // nobody listens yet
  auto [ctx, stop] = WatchSignals({});
  EXPECT_NE(handlerOf(SIGHUP), before);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_TRUE(ctx.WaitFor(kPatience));
  EXPECT_EQ(ctx.Cause().message(), "received SIGHUP");
  stop();
  EXPECT_EQ(handlerOf(SIGHUP), before);
  EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);

  // An ignored hangup (nohup) stays ignored while we listen.
  signal(SIGHUP, SIG_IGN);
  auto [again, stopAgain] = WatchSignals({});
  EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
  EXPECT_NE(handlerOf(SIGINT), SIG_DFL);
  stopAgain();
  signal(SIGHUP, before);
}

// A hangup with another meaning calls its hook and ends nothing; once the
// hook is unset it ends the listeners as before.
TEST(SignalWatch, AHookedHangupEndsNothing) {
  auto w = SignalWatch::Start();
  ASSERT_TRUE(w.has_value());
  auto [ctx, stop] = WatchSignals({});
  auto [heard, hear] = WithCancel({});
  auto unhook = OnHangup([hear = hear] { hear(Error::New("hangup")); });
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_TRUE(heard.WaitFor(kPatience));
  EXPECT_FALSE(ctx.Done());
  unhook();
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_TRUE(ctx.WaitFor(kPatience));
  EXPECT_EQ(ctx.Cause().message(), "received SIGHUP");
  stop();
}

TEST(SignalWatch, CancelAlsoWithTakesTheOthersCause) {
  auto [other, cancelOther] = WithCancel({});
  auto [parent, cancelParent] = WithCancel({});
  auto [c, stop] = CancelAlsoWith(parent, other);
  Error why = Error::New("why");
  cancelOther(why);
  EXPECT_TRUE(c.Done());
  EXPECT_TRUE(c.Cause().SameAs(why));

  auto [c2, stop2] = CancelAlsoWith(parent, Context::Background());
  stop2();
  cancelParent();
  EXPECT_TRUE(c2.Done());
}

}  // namespace
}  // namespace truvel
