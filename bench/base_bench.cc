// The concurrency foundations under the loads a many-seat supervisor puts
// on them: the channel against a plain mutex + condition variable queue,
// deadline lateness while other threads churn deadlines, a slow deadline
// callback beside a short deadline, and a blocking call on a fresh context.
//
//   base_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/io.h"

namespace truvel {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The baseline the channel is measured against.
template <class T>
class CvQueue {
 public:
  explicit CvQueue(size_t cap) : cap_(cap) {}
  void Push(T v) {
    std::unique_lock<std::mutex> l(mu_);
    not_full_.wait(l, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(v));
    not_empty_.notify_one();
  }
  T Pop() {
    std::unique_lock<std::mutex> l(mu_);
    not_empty_.wait(l, [&] { return !q_.empty(); });
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> q_;
};

constexpr int kItems = 100000;

// One producer, one consumer, kItems values through a queue of
// state.range(0) places.
void BM_ChanTransfer(benchmark::State& state) {
  for (auto _ : state) {
    Chan<int> ch(size_t(state.range(0)));
    Context bg;
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) (void)ch.Send(bg, i);
    });
    long sum = 0;
    for (int i = 0; i < kItems; ++i) sum += *ch.Recv(bg);
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChanTransfer)->Arg(1)->Arg(1024)->UseRealTime();

void BM_CvQueueTransfer(benchmark::State& state) {
  for (auto _ : state) {
    CvQueue<int> q(size_t(state.range(0)));
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) q.Push(i);
    });
    long sum = 0;
    for (int i = 0; i < kItems; ++i) sum += q.Pop();
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_CvQueueTransfer)->Arg(1)->Arg(1024)->UseRealTime();

// Uncontended: send and receive on one thread.
void BM_ChanSendRecvSameThread(benchmark::State& state) {
  Chan<int> ch(1024);
  Context bg;
  for (auto _ : state) {
    (void)ch.Send(bg, 1);
    benchmark::DoNotOptimize(ch.Recv(bg));
  }
}
BENCHMARK(BM_ChanSendRecvSameThread);

// state.range(1) threads each wait on 2 ms deadlines in a loop while
// state.range(0) others make and cancel 30 s deadlines; the lateness of the
// 2 ms ones (p50, p99, max, in µs), as the waiting thread sees it (so it
// includes the scheduler's delay once threads outnumber free cores).
void BM_DeadlineLatenessUnderChurn(benchmark::State& state) {
  const int threads = int(state.range(0));
  const int waiting = int(state.range(1));
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long> churned{0};
    std::vector<std::thread> churn;
    for (int i = 0; i < threads; ++i) {
      churn.emplace_back([&] {
        while (!stop) {
          auto [c, cancel] = WithTimeout({}, std::chrono::seconds(30));
          cancel();
          churned++;
        }
      });
    }
    std::mutex mu;
    std::vector<double> late;
    std::vector<std::thread> waiters;
    for (int i = 0; i < waiting; ++i) {
      waiters.emplace_back([&] {
        std::vector<double> mine;
        for (int k = 0; k < 100; ++k) {
          auto [c, cancel] = WithTimeout({}, milliseconds(2));
          c.Wait();
          auto lateBy = SteadyClock::now() - *c.Deadline();
          mine.push_back(double(lateBy.count()) / 1000.0);
        }
        std::lock_guard<std::mutex> l(mu);
        late.insert(late.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : waiters) t.join();
    stop = true;
    for (auto& t : churn) t.join();
    std::sort(late.begin(), late.end());
    state.counters["p50_us"] = late[late.size() / 2];
    state.counters["p99_us"] = late[late.size() * 99 / 100];
    state.counters["max_us"] = late.back();
    state.counters["churn_per_s"] =
        benchmark::Counter(double(churned), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_DeadlineLatenessUnderChurn)
    ->Args({1, 1})
    ->Args({4, 4})
    ->Args({16, 16})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A deadline whose callback takes 200 ms, and a 20 ms deadline set just
// after it: how late the second one is.
void BM_SlowCallbackBesideShortDeadline(benchmark::State& state) {
  for (auto _ : state) {
    auto [slow, c1] = WithTimeout({}, milliseconds(1));
    DoneHandle h =
        slow.OnDone([] { std::this_thread::sleep_for(milliseconds(200)); });
    auto [fast, c2] = WithTimeout({}, milliseconds(20));
    std::atomic<bool> ran{false};
    SteadyTime at{};
    DoneHandle h2 = fast.OnDone([&] {
      at = SteadyClock::now();
      ran = true;
    });
    fast.Wait();
    while (!ran) std::this_thread::yield();
    state.counters["late_ms"] = double((at - *fast.Deadline()).count()) / 1e6;
    h.Reset();
  }
}
BENCHMARK(BM_SlowCallbackBesideShortDeadline)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A blocking call on a fresh context, as a seat makes one per operation:
// the context, its eventfd and one poll of a ready descriptor.
void BM_BlockingCallOnFreshContext(benchmark::State& state) {
  auto p = MakePipe();
  if (!p) {
    state.SkipWithError("pipe");
    return;
  }
  (void)!::write(p->write.get(), "x", 1);
  Context bg;
  for (auto _ : state) {
    auto [ctx, cancel] = WithCancel(bg);
    benchmark::DoNotOptimize(WaitFd(ctx, p->read.get(), POLLIN));
  }
}
BENCHMARK(BM_BlockingCallOnFreshContext);

// The same without a context that can fire: the floor.
void BM_BlockingCallOnBackground(benchmark::State& state) {
  auto p = MakePipe();
  if (!p) {
    state.SkipWithError("pipe");
    return;
  }
  (void)!::write(p->write.get(), "x", 1);
  Context bg;
  for (auto _ : state) {
    benchmark::DoNotOptimize(WaitFd(bg, p->read.get(), POLLIN));
  }
}
BENCHMARK(BM_BlockingCallOnBackground);

// Make and cancel: the cost of a context that never waits.
void BM_WithTimeoutCancel(benchmark::State& state) {
  Context bg;
  for (auto _ : state) {
    auto [c, cancel] = WithTimeout(bg, std::chrono::seconds(30));
    cancel();
  }
}
BENCHMARK(BM_WithTimeoutCancel)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
}  // namespace truvel

BENCHMARK_MAIN();
