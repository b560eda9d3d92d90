#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/context.h"

namespace truvel {
namespace {

// The thread is joined when its owner goes, and an owner dropped on the
// thread itself neither throws nor waits for itself.
TEST(Thread, JoinedWhenDroppedAlsoFromItself) {
  std::atomic<bool> ran{false};
  {
    auto t = StartThread([&] { ran = true; });
    ASSERT_TRUE(t.has_value()) << t.error().message();
  }
  EXPECT_TRUE(ran);

  auto [done, finish] = WithCancel({});
  auto owner = std::make_shared<std::unique_ptr<Thread>>();
  auto [go, start] = WithCancel({});
  auto t = StartThread([owner, go = go, f = finish] {
    go.Wait();
    owner->reset();  // the last owner, dropped here
    f();
  });
  ASSERT_TRUE(t.has_value());
  *owner = std::make_unique<Thread>(std::move(*t));
  start();
  EXPECT_TRUE(done.WaitFor(std::chrono::seconds(30)));
}

// A refused start is an error, as the system's refusal would be, and runs
// nothing; the names the hook does not refuse start as usual.
TEST(Thread, RefusedStart) {
  SetThreadRefusalForTest([](std::string_view name) { return name == "no"; });
  std::atomic<bool> ran{false};
  auto t = StartThread([&] { ran = true; }, "no");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(),
            "start thread: resource temporarily unavailable");
  EXPECT_TRUE(StartThread([] {}, "yes").has_value());
  SetThreadRefusalForTest({});
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace truvel
