/*
 * Checks contexts through their public calls, from single-threaded tables of Err and Cause up to
 * races, deep chains and process exit. Where a test must know that another thread has got
 * somewhere, it uses a second context as the signal: the code under watch cancels it and the test
 * waits on it for at most kPatience. Timeouts are chosen so that scheduling cannot change a
 * result: negative ones have passed on creation, an hour stands for a deadline that must not be
 * reached, and the few milliseconds between are followed by a wait.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"

namespace truvel {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous: a wait that should end at once must end well within this.
constexpr Duration kPatience = seconds(30);

TEST(Context, BackgroundNeverFires) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.CanFire());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(bg.Fd(), -1);
  // Nothing can wake this wait, so it runs out its millisecond and returns false.
  EXPECT_FALSE(bg.WaitFor(milliseconds(1)));
  bool ran = false;
  DoneHandle h = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, ErrAndCause) {
  Error why = Error::New("shutting down");
  struct Case {
    std::string name;
    std::function<std::pair<Context, CancelFunc>()> make;
    bool cancel;
    Error cause;  // given to cancel
    Error want_err, want_cause;
  };
  // The two rows with cancel false use a deadline one second in the past, so their contexts are
  // fired as soon as they are made and need no wait. In the last row the hour leaves the cancel
  // function to come first, which is why it expects ErrCanceled and not ErrDeadlineExceeded.
  const Case cases[] = {
      {"cancel",
       [] { return WithCancel({}); },
       true,
       {},
       ErrCanceled,
       ErrCanceled},
      {"cancel with cause", [] { return WithCancel({}); }, true, why,
       ErrCanceled, why},
      {"timeout",
       [] { return WithTimeout({}, -seconds(1)); },
       false,
       {},
       ErrDeadlineExceeded,
       ErrDeadlineExceeded},
      {"timeout with cause",
       [&] { return WithTimeout({}, -seconds(1), why); },
       false,
       {},
       ErrDeadlineExceeded,
       why},
      {"cancel before timeout", [] { return WithTimeout({}, hours(1)); }, true,
       why, ErrCanceled, why},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so a row's timeout starts to count only when its turn comes.
    auto [ctx, cancel] = c.make();
    if (c.cancel) {
      EXPECT_FALSE(ctx.Done());
      EXPECT_FALSE(ctx.Err());
      cancel(c.cause);
    }
    ASSERT_TRUE(ctx.Done());
    EXPECT_TRUE(ctx.Err().SameAs(c.want_err)) << ctx.Err().message();
    EXPECT_TRUE(ctx.Cause().SameAs(c.want_cause)) << ctx.Cause().message();
    // Only the first firing counts.
    cancel(Error::New("late"));
    EXPECT_TRUE(ctx.Cause().SameAs(c.want_cause));
  }
  EXPECT_EQ(ErrCanceled.message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.message(), "context deadline exceeded");
}

TEST(Context, ChildrenTakeTheParentsErrAndCause) {
  Error why = Error::New("drain time passed");
  auto [root, cancel_root] = WithCancel({});
  auto [mid, cancel_mid] = WithTimeout(root, hours(1));
  auto [leaf, cancel_leaf] = WithCancel(mid);
  auto [other, cancel_other] = WithCancel(root);

  cancel_other();  // a sibling's end reaches no one else
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(leaf.Done());

  cancel_root(why);
  // mid has an hour's deadline of its own, yet must report the root's ErrCanceled and cause, as
  // the root fired first.
  for (const Context& c : {root, mid, leaf}) {
    ASSERT_TRUE(c.WaitFor(kPatience));
    EXPECT_TRUE(c.Err().SameAs(ErrCanceled));
    EXPECT_TRUE(c.Cause().SameAs(why));
  }
  // other fired before the root and without a cause, so the root's later cause must not replace
  // its own.
  EXPECT_TRUE(other.Cause().SameAs(ErrCanceled));

  // A child made from a parent that already fired is born fired.
  auto [late, cancel_late] = WithCancel(root);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(late.Cause().SameAs(why));
}

TEST(Context, DeadlineFiresAndReachesChildren) {
  Error why = Error::New("turn timeout");
  auto [parent, cancel] = WithTimeout({}, milliseconds(20), why);
  auto [child, cancel_child] = WithCancel(parent);
  // Done() turns true before the callbacks run: wait for the callback.
  std::atomic<int> fired{0};
  auto [ran, mark_ran] = WithCancel({});
  // Declared after everything the callback touches, so it is destroyed first: m() wakes the test
  // while the callback is still returning, and the handle's Reset waits for that. If the 20 ms
  // pass before this line, the callback runs here at once and the count is still 1.
  DoneHandle h = child.OnDone([&, m = mark_ran] {
    // Counted before m(), so the test sees the count once ran has fired.
    ++fired;
    m();
  });
  ASSERT_TRUE(ran.WaitFor(kPatience));
  ASSERT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().SameAs(ErrDeadlineExceeded));
  EXPECT_TRUE(child.Cause().SameAs(why));
  EXPECT_TRUE(parent.Done());
  EXPECT_EQ(fired.load(), 1);
}

TEST(Context, DeadlineIsTheEarliestOfTheChain) {
  // One reading of the clock serves all the deadlines, so they can be compared exactly.
  SteadyTime now = SteadyClock::now();
  auto [a, ca] = WithDeadline({}, now + hours(1));
  // Asks for two hours under a parent with one, so the parent's hour is what Deadline() must give.
  auto [later, cl] = WithDeadline(a, now + hours(2));
  auto [sooner, cs] = WithDeadline(a, now + seconds(60));
  auto [plain, cp] = WithCancel(sooner);
  EXPECT_EQ(a.Deadline(), now + hours(1));
  EXPECT_EQ(later.Deadline(), now + hours(1));
  EXPECT_EQ(sooner.Deadline(), now + seconds(60));
  EXPECT_EQ(plain.Deadline(), now + seconds(60));
  EXPECT_FALSE(WithCancel({}).first.Deadline());
}

TEST(Context, WithoutCancelIgnoresTheParent) {
  auto [parent, cancel] = WithTimeout({}, hours(1));
  Context detached = WithoutCancel(parent);
  auto [child, cancel_child] = WithCancel(detached);
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_FALSE(child.Done());
  // The child is cut off from the parent only; its own cancel function still works.
  cancel_child();
  EXPECT_TRUE(child.Done());
}

TEST(Context, OnDoneRunsInOrderAndUnregisters) {
  auto [ctx, cancel] = WithCancel({});
  std::vector<int> order;
  DoneHandle h1 = ctx.OnDone([&] { order.push_back(1); });
  DoneHandle h2 = ctx.OnDone([&] { order.push_back(2); });
  DoneHandle h3 = ctx.OnDone([&] { order.push_back(3); });
  h2.Reset();
  {
    DoneHandle gone = ctx.OnDone([&] { order.push_back(4); });
  }
  cancel();
  // 2 was reset by hand and 4 by leaving its scope. The vector needs no lock, because cancel()
  // runs the callbacks on this thread.
  EXPECT_EQ(order, (std::vector<int>{1, 3}));

  // Registering after the context fired runs the callback at once.
  DoneHandle h5 = ctx.OnDone([&] { order.push_back(5); });
  EXPECT_EQ(order, (std::vector<int>{1, 3, 5}));
}

TEST(Context, OnDoneCallbackMayDropItsOwnHandle) {
  auto [ctx, cancel] = WithCancel({});
  DoneHandle h;
  bool ran = false;
  // h exists before the callback is made, so that the callback can name the handle which is then
  // assigned to it.
  h = ctx.OnDone([&] {
    ran = true;
    h.Reset();  // must not wait for itself
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(Context, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel({});
  auto [started, mark_started] = WithCancel({});
  auto [release, do_release] = WithCancel({});
  std::atomic<bool> finished{false};
  DoneHandle h = ctx.OnDone([&] {
    mark_started();
    release.WaitFor(kPatience);
    finished = true;
  });
  std::thread canceller([&] { cancel(); });
  // Without this wait the resetter could unregister the callback before it began, and finished
  // would stay false.
  ASSERT_TRUE(started.WaitFor(kPatience));
  std::atomic<bool> seen_finished{false};
  std::thread resetter([&] {
    h.Reset();
    seen_finished = finished.load();
  });
  // This may come before or after the resetter enters Reset; in both orders Reset may return only
  // once finished is set.
  do_release();
  resetter.join();
  canceller.join();
  EXPECT_TRUE(seen_finished);
}

TEST(Context, FdBecomesReadableWhenFired) {
  auto [ctx, cancel] = WithCancel({});
  int fd = ctx.Fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ctx.Fd(), fd);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  std::thread t([c = cancel] { c(); });
  // The division gives 30000, the timeout in milliseconds that poll takes.
  EXPECT_EQ(::poll(&p, 1, int(seconds(30) / milliseconds(1))), 1);
  t.join();

  // Made after the firing: readable from the start.
  auto [done, c2] = WithTimeout({}, -seconds(1));
  pollfd q{done.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&q, 1, 0), 1);
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel({});
  EXPECT_FALSE(Sleep(ctx, milliseconds(1)));
  std::thread t([c = cancel] { c(); });
  // The cancel may land before or during this sleep; both must end it long before the hour.
  Error err = Sleep(ctx, hours(1));
  t.join();
  EXPECT_TRUE(err.SameAs(ErrCanceled));
  // Even a zero sleep reports a context that has already fired, where the first sleep above
  // returned an empty error.
  EXPECT_TRUE(Sleep(ctx, Duration::zero()).SameAs(ErrCanceled));
}

// Many threads making, firing and dropping related contexts at once: for the
// thread sanitizer, and for lost or doubled callbacks.
TEST(Context, ConcurrentCancellation) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel_root] = WithCancel({});
    std::atomic<int> callbacks{0};
    std::vector<std::thread> threads;
    // Sized before the threads start: each writes only its own slot, and the slots are read after
    // the joins, so no lock is needed.
    std::vector<Context> kept(8);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i, r = root] {
        // i % 3 gives timeouts of 0, 1 and 2 ms, so deadlines, the even threads' own cancels and
        // cancel_root all compete to fire these contexts.
        auto [c, cancel] = WithTimeout(r, milliseconds(i % 3));
        auto [ran, mark_ran] = WithCancel({});
        DoneHandle h = c.OnDone([&, m = mark_ran] {
          callbacks++;
          m();
        });
        kept[i] = c;
        if (i % 2 == 0) cancel();
        // Leaving earlier would destroy h and could unregister a callback that had not started, so
        // the total would fall short of 8.
        ran.WaitFor(kPatience);
      });
    }
    cancel_root();
    for (auto& t : threads) t.join();
    EXPECT_EQ(callbacks.load(), 8);
    for (const Context& c : kept) EXPECT_TRUE(c.Done());
  }
}

// A wait "for ever" must not overflow into the past.
TEST(Context, ForEverWaitsDoNotEndEarly) {
  auto [never, cancel_never] = WithTimeout({}, Duration::max());
  EXPECT_FALSE(never.Done());
  EXPECT_EQ(never.Deadline(), SteadyTime::max());
  auto [child, cancel_child] = WithTimeout(never, hours(1));
  EXPECT_FALSE(child.Done());
  EXPECT_EQ(SaturatingAdd(SteadyClock::now(), Duration::max()),
            SteadyTime::max());
  EXPECT_EQ(SaturatingAdd(SteadyTime::min(), -seconds(1)), SteadyTime::min());

  // Each ends with the short deadline, not at once.
  auto [soon, cancel_soon] = WithTimeout({}, milliseconds(20));
  EXPECT_TRUE(Sleep(soon, Duration::max()).SameAs(ErrDeadlineExceeded));
  auto [soon2, cancel_soon2] = WithTimeout({}, milliseconds(20));
  // 1 is the place of On(soon2) counting from 0; an overflowing After would be ready first and
  // give 0.
  EXPECT_EQ(Select({After(Duration::max()), On(soon2)}), 1);
  auto [soon3, cancel_soon3] = WithTimeout({}, milliseconds(20));
  EXPECT_TRUE(soon3.WaitFor(Duration::max()));
  // The child has most of its hour left, so only the parent's cancel can have fired it.
  cancel_never();
  EXPECT_TRUE(child.Done());
}

// Firing and releasing go through a loop, not the stack.
TEST(Context, DeepChainsCancelAndReleaseWithoutRecursion) {
  // Deep enough that a stack frame or more per level could exhaust a thread's stack.
  constexpr int kDepth = 40000;
  {
    auto [root, cancel] = WithCancel({});
    Context leaf = root;
    for (int i = 0; i < kDepth; ++i) leaf = WithCancel(leaf).first;
    cancel();
    EXPECT_TRUE(leaf.Done());
    EXPECT_TRUE(leaf.Err().SameAs(ErrCanceled));
  }
  {
    // The millisecond may pass while the chain is still being built, so some levels can be reached
    // by the firing and later ones born fired; the leaf must report the deadline either way.
    auto [root, cancel] = WithTimeout({}, milliseconds(1));
    Context leaf = root;
    for (int i = 0; i < kDepth; ++i) leaf = WithCancel(leaf).first;
    EXPECT_TRUE(leaf.WaitFor(kPatience));
    EXPECT_TRUE(leaf.Err().SameAs(ErrDeadlineExceeded));
  }
  {
    // Only the leaf holds the chain: dropping it releases every level.
    Context leaf = WithCancel({}).first;
    for (int i = 0; i < kDepth; ++i) leaf = WithCancel(leaf).first;
    leaf = Context();
  }
}

// A canceller that loses the race still returns only once the whole tree is
// done, and a throwing callback does not keep later ones from running.
TEST(Context, CancelReturnsWhenTheTreeIsDone) {
  auto [root, cancel] = WithCancel({});
  auto [release, do_release] = WithCancel({});
  auto [entered, mark_entered] = WithCancel({});
  DoneHandle slow = root.OnDone([&, m = mark_entered] {
    m();
    release.WaitFor(kPatience);
  });
  auto [child, cancel_child] = WithCancel(root);
  std::thread winner([c = cancel] { c(); });
  ASSERT_TRUE(entered.WaitFor(kPatience));
  cancel();  // loses: the winner is still in the slow callback
  // Holds while the winner is still blocked, because descendants are marked done before the first
  // callback runs.
  EXPECT_TRUE(child.Done());
  do_release();
  winner.join();

  auto [top, cancel_top] = WithCancel({});
  DoneHandle thrower =
      top.OnDone([] { throw std::runtime_error("callback failed"); });
  bool later = false;
  DoneHandle after = top.OnDone([&] { later = true; });
  auto [below, cancel_below] = WithCancel(top);
  // The throwing callback was registered first, so later can be true only if the walk went on past
  // it.
  EXPECT_THROW(cancel_top(), std::runtime_error);
  EXPECT_TRUE(later);
  EXPECT_TRUE(below.Done());
  after.Reset();  // nothing running: returns at once
}

// The timer is never destroyed: contexts with deadlines held by statics, or
// made by threads while the process exits, find it there.
TEST(ContextDeathTest, TimerOutlivesEveryContext) {
  // In this style the child process runs the test binary afresh, rather than going on from a fork
  // of a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static auto held = WithTimeout({}, hours(1));
        (void)held;
        for (int i = 0; i < 4; ++i) {
          // Detached, so these threads are still making, cancelling and dropping contexts while
          // std::exit destroys the statics, held among them. A crash in that window would end the
          // process with something other than code 0.
          std::thread([] {
            for (;;) {
              auto [c, cancel] = WithTimeout({}, milliseconds(1 + rand() % 3));
              if (rand() % 2) cancel();
            }
          }).detach();
        }
        std::this_thread::sleep_for(milliseconds(5));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace truvel
