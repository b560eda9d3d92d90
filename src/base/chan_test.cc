/*
 * Checks Signal, Chan and Select, first one by one and then with threads competing for the same
 * queue. The threaded tests do not force an order: the action may come before or after the wait
 * begins, and the expected result is the same. Waits that depend on another thread mostly run
 * under a long timeout, and results are counted after the threads are joined.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace truvel {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Long enough not to matter when a wake arrives; a lost wake then ends as a failed expectation
// instead of a hang.
constexpr Duration kPatience = seconds(30);

TEST(Signal, FiresOnceForAllWaiters) {
  Signal sig;
  EXPECT_FALSE(sig.Fired());
  auto [ctx, cancel] = WithTimeout({}, kPatience);
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i) {
    // The captured copy shares its state with sig, so firing sig reaches it. Wait gives an empty
    // error for the signal alone, so a timeout would not be counted.
    waiters.emplace_back([&, s = sig] {
      if (!s.Wait(ctx)) woken++;
    });
  }
  sig.Fire();
  sig.Fire();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(sig.Fired());
}

// The context is cancelled with an error of its own, "stop", yet Wait reports ErrCanceled.
TEST(Signal, WaitEndsWithTheContext) {
  Signal sig;
  auto [ctx, cancel] = WithCancel({});
  std::thread t([c = cancel] { c(Error::New("stop")); });
  EXPECT_TRUE(sig.Wait(ctx).SameAs(ErrCanceled));
  t.join();
  // A fired signal wins over a fired context.
  sig.Fire();
  EXPECT_FALSE(sig.Wait(ctx));
}

TEST(Chan, QueueAndCloseSemantics) {
  Chan<std::string> ch(2);
  EXPECT_EQ(ch.capacity(), 2u);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c"));  // full
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.TryRecv(), "a");

  ch.Close();
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TrySend("d"));
  // The empty context sets no limit, but a closed channel answers before any wait.
  EXPECT_TRUE(ch.Send({}, "d").SameAs(ErrChanClosed));
  // What was queued before Close still comes out, then the end.
  auto v = ch.Recv({});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "b");
  auto end = ch.Recv({});
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().SameAs(ErrChanClosed));
  EXPECT_FALSE(ch.TryRecv());
  EXPECT_EQ(ErrChanClosed.message(), "channel closed");
}

// One context serves all three steps: Recv waits out its 10 ms, then Send meets it already fired
// on a full channel, and the last Recv still gets the queued 1.
TEST(Chan, RecvAndSendEndWithTheContext) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithTimeout({}, milliseconds(10));
  auto r = ch.Recv(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(ErrDeadlineExceeded));

  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(ctx, 2).SameAs(ErrDeadlineExceeded));
  // A queued value wins over a fired context.
  auto v = ch.Recv(ctx);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 1);
}

TEST(Chan, BlockedSendWakesOnRecvOrClose) {
  auto [ctx, cancel] = WithTimeout({}, kPatience);
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::thread receiver([&, c = ch] { EXPECT_EQ(c.Recv(ctx).value_or(-1), 1); });
  // Either Send blocks until the receiver makes room, or the receiver was faster and there is room
  // at once. Both leave just the 2 in the queue.
  EXPECT_FALSE(ch.Send(ctx, 2));
  receiver.join();
  EXPECT_EQ(ch.TryRecv(), 2);

  ASSERT_TRUE(ch.TrySend(3));
  std::thread closer([c = ch] { c.Close(); });
  // The 3 fills the only slot, so the 4 cannot be queued whether Close comes before or during the
  // wait.
  EXPECT_TRUE(ch.Send(ctx, 4).SameAs(ErrChanClosed));
  closer.join();
}

// A type that cannot be copied shows that values are moved all the way through the queue; a copy
// would not compile.
TEST(Chan, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(7)));
  auto v = ch.Recv({});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 7);
}

// Producers and consumers at once; every value arrives exactly once.
TEST(Chan, ManyProducersAndConsumers) {
  constexpr int kProducers = 4, kPerProducer = 500, kConsumers = 3;
  auto [ctx, cancel] = WithTimeout({}, kPatience);
  Chan<int> ch(8);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers, producers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&, c = ch] {
      for (;;) {
        auto v = c.Recv(ctx);
        // Leaves on the closed and drained channel or on the timeout; after a timeout with values
        // left, the totals below would fall short.
        if (!v) return;
        sum += *v;
        count++;
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, c = ch] {
      for (int i = 1; i <= kPerProducer; ++i) EXPECT_FALSE(c.Send(ctx, i));
    });
  }
  for (auto& t : producers) t.join();
  // Closed only after the producers are done, since a Send still running would fail. Consumers
  // drain what is left before they see the end.
  ch.Close();
  for (auto& t : consumers) t.join();
  // 4 producers of 500 values make 2000 in all, and the sum is 4 * 500 * 501 / 2 = 501000.
  EXPECT_EQ(count.load(), kProducers * kPerProducer);
  EXPECT_EQ(sum.load(),
            long(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

// In each row exactly one case can complete, so the random order cannot change the index.
TEST(Select, ReadySourcesAreSeenAtOnce) {
  Signal unfired, fired;
  fired.Fire();
  Chan<int> empty(1), full(1), closed(1);
  full.TrySend(5);
  closed.Close();
  auto [done, c1] = WithCancel({});
  c1();
  auto [pending, c2] = WithCancel({});

  std::optional<int> v;
  struct Case {
    std::string name;
    std::vector<SelectCase> cases;
    int want;
  };
  std::vector<Case> cases;
  cases.push_back({"fired signal", {On(unfired), On(fired)}, 1});
  cases.push_back({"done context", {On(pending), On(unfired), On(done)}, 2});
  cases.push_back({"passed timer", {On(unfired), At(SteadyClock::now())}, 1});
  cases.push_back(
      {"closed chan", {OnRecv(empty, &v), OnRecv(closed, &v), On(pending)}, 1});
  cases.push_back(
      {"background never fires", {On(Context()), After(milliseconds(1))}, 1});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Select(c.cases), c.want);
  }
  EXPECT_FALSE(v);  // the closed channel gave no value

  // Only the winning receive takes its value.
  std::optional<int> a, b;
  Chan<int> other(1);
  other.TrySend(6);
  int won = Select({OnRecv(full, &a), OnRecv(other, &b)});
  // Both channels are ready and either may win, so the checks follow won: if it is 1, b holds 6, a
  // is empty and the 5 is still queued.
  EXPECT_EQ(won == 0 ? a : b, won == 0 ? 5 : 6);
  EXPECT_FALSE(won == 0 ? b : a);
  EXPECT_EQ(full.size() + other.size(), 1u);
}

// Among ready cases the choice is random, so none starves.
TEST(Select, ChoosesFairlyAmongReadyCases) {
  Signal a, b;
  a.Fire();
  b.Fire();
  int wins[2] = {0, 0};
  for (int i = 0; i < 2000; ++i) wins[Select({On(a), On(b)})]++;
  // About 1000 wins each are expected. The bound of 500 lies over 20 standard deviations away, so
  // chance will not fail the test.
  EXPECT_GT(wins[0], 500);
  EXPECT_GT(wins[1], 500);
}

// Each value wakes one waiter; a waiter woken for a value that then
// completes another case passes the wake on, so no value waits unseen.
TEST(Select, NoWakeIsLostWhenAWokenWaiterTakesAnotherCase) {
  constexpr int kValues = 20000;
  constexpr int kConsumers = 4;
  Chan<int> ch(4);
  std::vector<Chan<int>> pokes(kConsumers, Chan<int>(1));
  std::atomic<int> got{0};
  std::atomic<bool> stop{false};
  auto [ctx, cancel] = WithTimeout({}, kPatience);
  std::vector<std::thread> consumers;
  for (int t = 0; t < kConsumers; ++t) {
    consumers.emplace_back([&, poke = pokes[t]] {
      for (;;) {
        std::optional<int> v, p;
        // A poke often arrives with a value: either may be chosen.
        int i = Select({OnRecv(ch, &v), OnRecv(poke, &p), On(ctx)});
        if (i == 2) return;
        // An index of 0 without a value means the end of the channel, so it must not be counted.
        if (i == 0 && !v) return;  // closed and drained
        if (i == 0) got++;
      }
    });
  }
  std::thread poker([&] {
    while (!stop) {
      // TrySend drops the poke when there is no room, so the poker never blocks and can see stop.
      for (auto& p : pokes) p.TrySend(1);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kValues; ++i) ASSERT_FALSE(ch.Send(ctx, i));
  ch.Close();
  // Joined before stop is set, so pokes keep competing with values until the queue is drained.
  for (auto& c : consumers) c.join();
  stop = true;
  poker.join();
  // A consumer that left through the timeout would show here, even if the others had taken all the
  // values.
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(got.load(), kValues);
}

// The expected number is the position in the Select call below: signal 0, receive 1, context 2. An
// index of 3 would mean the timer ran out and the wake was missed.
TEST(Select, WokenByEachKindOfSource) {
  struct Case {
    std::string name;
    std::function<void(Signal&, Chan<int>&, CancelFunc&)> act;
    int want;
  };
  const Case cases[] = {
      {"signal", [](Signal& s, Chan<int>&, CancelFunc&) { s.Fire(); }, 0},
      {"send", [](Signal&, Chan<int>& c, CancelFunc&) { c.TrySend(9); }, 1},
      {"close", [](Signal&, Chan<int>& c, CancelFunc&) { c.Close(); }, 1},
      {"cancel", [](Signal&, Chan<int>&, CancelFunc& f) { f(); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signal sig;
    Chan<int> ch(1);
    auto [ctx, cancel] = WithCancel({});
    std::optional<int> v;
    std::thread t([&] { c.act(sig, ch, cancel); });
    EXPECT_EQ(Select({On(sig), OnRecv(ch, &v), On(ctx), After(kPatience)}),
              c.want);
    // The thread uses sig, ch and cancel by reference, so it must end before they go out of scope.
    t.join();
    if (c.name == "send") {
      EXPECT_EQ(v, 9);
    }
  }
}

// Nothing wakes this Select: its sleep is bounded by the timer case, which the next poll finds
// passed.
TEST(Select, TimerEndsTheWait) {
  Signal sig;
  EXPECT_EQ(Select({On(sig), After(milliseconds(5))}), 1);
}

}  // namespace
}  // namespace truvel
