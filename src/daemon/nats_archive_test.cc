#include <gtest/gtest.h>

#include <thread>

#include "daemon/nats_server_fixture.h"
#include "daemon/nats_store.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

ArchiveTurn Turn(int64_t seq, std::string role, std::string body,
                 std::string meta = "") {
  return ArchiveTurn{seq, FromUnix(1'700'000'000 + seq), std::move(role),
                     std::move(body), std::move(meta)};
}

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
  std::unique_ptr<ArchiveStore> a_, b_;  // two daemons on one server
};

TEST_F(NatsArchiveTest, PutsOnceRefusesConflictsAndOtherSeatsAndPages) {
  ASSERT_TRUE(a_ && b_);
  Time t0 = FromUnix(1'800'000'000);
  auto put = a_->Put(
      "sess/1", "alpha", "vm/alpha",
      {Turn(1, "user", "hi"), Turn(2, "assistant", "hello", R"({"k":1})")}, t0);
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->inserted, 2);

  // Seen through the other daemon: again is a duplicate, another body at a
  // held seq is a conflict that writes nothing, another seat is refused.
  auto again = b_->Put("sess/1", "alpha", "other/alpha",
                       {Turn(2, "assistant", "hello"), Turn(3, "user", "more")},
                       t0 + 1s);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->inserted, 1);
  EXPECT_EQ(again->duplicates, 1);
  auto conflict =
      b_->Put("sess/1", "alpha", "vm/alpha",
              {Turn(4, "user", "new"), Turn(1, "user", "changed")}, t0 + 2s);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(Is(conflict.error(), ErrTurnConflict));
  auto taken =
      b_->Put("sess/1", "beta", "vm/beta", {Turn(9, "user", "x")}, t0 + 3s);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), ErrSessionTaken));

  auto all = a_->Get("sess/1", true, std::nullopt, 0);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->session.seat, "alpha");
  EXPECT_EQ(all->session.owner, "vm/alpha");
  EXPECT_EQ(all->session.started_at, t0);
  EXPECT_EQ(all->session.last_at, t0 + 1s);
  ASSERT_EQ(all->turns.size(), 3u);
  EXPECT_EQ(all->turns[1].meta, R"({"k":1})");
  EXPECT_EQ(all->turns[1].at, FromUnix(1'700'000'002));
  EXPECT_FALSE(all->has_next);

  auto page = a_->Get("sess/1", false, std::nullopt, 2);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->turns.size(), 2u);
  EXPECT_TRUE(page->has_next);
  EXPECT_EQ(page->next, 2);
  auto rest = a_->Get("sess/1", false, page->next, 2);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->turns.size(), 1u);
  EXPECT_EQ(rest->turns[0].seq, 3);
  EXPECT_FALSE(rest->has_next);

  auto none = a_->Get("no-such", true, std::nullopt, 0);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNotFound));
}

TEST_F(NatsArchiveTest, TwoDaemonsWritingOneSessionKeepEachOthersTurns) {
  ASSERT_TRUE(a_ && b_);
  constexpr int kEach = 20;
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
