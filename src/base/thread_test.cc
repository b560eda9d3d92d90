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

}  // namespace
}  // namespace truvel
