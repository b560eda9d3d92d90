/*
 * Checks, against a real NATS server, that two archive stores writing one session at once merge
 * their turns instead of overwriting each other. The fixture starts a server and opens both stores
 * on its URL, or skips when no server binary is found. Two threads then write through a store
 * each, and the turns are counted through one of them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "daemon/nats_server_fixture.h"
#include "daemon/nats_store.h"
#include "daemon/store_testutil.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

using testing::Turn;

class NatsArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::FindNatsServer().empty()) GTEST_SKIP() << "no nats-server";
    ASSERT_TRUE(server_.Start());
    a_ = Open();
    b_ = Open();
  }

  std::unique_ptr<ArchiveStore> Open() {
    NatsOptions o;
    o.urls = {server_.url()};
    auto s = OpenNatsArchiveStore(o);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  testing::NatsServer server_;
  // Declared after server_, so both stores are destroyed before it.
  std::unique_ptr<ArchiveStore> a_, b_;  // two daemons on one server
};

TEST_F(NatsArchiveTest, TwoDaemonsWritingOneSessionKeepEachOthersTurns) {
  ASSERT_TRUE(a_ && b_);
  constexpr int kEach = 20;
  // The bases give turns 0 to 19 and 1000 to 1019, which never collide, so 40 must remain.
  auto writer = [&](ArchiveStore* s, int base) {
    for (int i = 0; i < kEach; i++) {
      auto r = s->Put("shared", "alpha", "vm/alpha",
                      {Turn(base + i, "user", "t" + std::to_string(base + i))},
                      FromUnix(1'800'000'000));
      EXPECT_TRUE(r) << r.error().message();
    }
  };
  std::thread ta(writer, a_.get(), 0);
  std::thread tb(writer, b_.get(), 1000);
  ta.join();
  tb.join();
  auto all = a_->Get("shared", true, std::nullopt, 0);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->turns.size(), size_t(2 * kEach));
}

}  // namespace
}  // namespace truvel::daemon
