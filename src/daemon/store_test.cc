#include "daemon/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "daemon/store_testutil.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tvst.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using testing::Msg;

const std::string kInbox = "seats.local.alpha.inbox";

class MessageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen(Duration ack_wait = 200ms) {
    store_.reset();
    SqliteOptions o;
    o.path = dir_.path() + "/truvel.db";
    o.clock = &clock_;
    o.ticker = &ticker_;
    auto s = OpenSqliteMessageStore(o);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    ASSERT_FALSE(store_->AddConsumer(
        {"alpha", std::string(kSeatsStream), kInbox, ack_wait}));
  }

  uint64_t Publish(const std::string& subject, const std::string& data,
                   const std::string& id = "") {
    auto r = store_->Publish(Msg(subject, data), id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->seq : 0;
  }

  // One delivery, waiting generously for it.
  Delivery FetchOne(Duration wait = 10s) {
    auto r = store_->Fetch(Context(), "alpha", 1, wait);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), 1u);
    return r && !r->empty() ? (*r)[0] : Delivery{};
  }

  size_t FetchNow() {
    auto r = store_->Fetch(Context(), "alpha", 10, 0s);
    EXPECT_TRUE(r);
    return r ? r->size() : 0;
  }

  TempDir dir_;
  FakeClock clock_{FromUnix(1'800'000'000)};
  FakeTicker ticker_;
  std::unique_ptr<MessageStore> store_;
};

// The duplicate window runs on the store's clock: past it, the same id is
// a new message.
TEST_F(MessageStoreTest, TheDuplicateWindowEndsOnTheClock) {
  EXPECT_EQ(Publish(kInbox, "a", "m1"), 1u);
  clock_.Advance(1min);
  auto dup = store_->Publish(Msg(kInbox, "again"), "m1");
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->duplicate);
  EXPECT_EQ(dup->seq, 1u);
  clock_.Advance(1min + 1s);
  auto later = store_->Publish(Msg(kInbox, "later"), "m1");
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->duplicate);
  EXPECT_EQ(later->seq, 2u);
  auto r = store_->Read(Context(), kSeatsStream, ">", 0, 10, 0s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
}

// The ack wait ends on the ticker's tick, not a moment before.
TEST_F(MessageStoreTest, AnUnackedDeliveryComesAgainAtTheTick) {
  Publish(kInbox, "a");
  Delivery first = FetchOne();
  EXPECT_EQ(first.delivered, 1u);
  EXPECT_EQ(FetchNow(), 0u);  // out with a live delivery
  ticker_.Advance(199ms);
  EXPECT_EQ(FetchNow(), 0u);
  ticker_.Advance(1ms);
  Delivery second = FetchOne(0s);
  EXPECT_EQ(second.stored.seq, first.stored.seq);
  EXPECT_EQ(second.delivered, 2u);
  EXPECT_NE(second.ack_id, first.ack_id);
  // The first delivery's wait has passed: its id is dead.
  EXPECT_TRUE(Is(store_->Ack(first.ack_id, AckKind::kAck), ErrNoMessage));
  EXPECT_FALSE(store_->Ack(second.ack_id, AckKind::kAck));
}

// A delivery out comes again once the ticker passes its ack wait, also to
// a fetch that is waiting then.
TEST_F(MessageStoreTest, AckWaitsFollowTheTicker) {
  Publish(kInbox, "a");
  Delivery first = FetchOne();
  std::atomic<bool> done{false};
  std::thread mover([&] {
    // The fetch below may not wait yet when the ticker moves: keep moving
    // it (each move wakes the waiter) until the fetch returns.
    while (!done) {
      ticker_.Advance(50ms);
      std::this_thread::yield();
    }
  });
  Delivery again = FetchOne(1h);
  done = true;
  mover.join();
  EXPECT_EQ(again.delivered, 2u);
}

TEST_F(MessageStoreTest, DatabaseFileIsPrivate) {
  struct stat st;
  ASSERT_EQ(stat((dir_.path() + "/truvel.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SubjectMatchesTest, Table) {
  struct Case {
    const char* filter;
    const char* subject;
    bool want;
  } cases[] = {
      {"a.b", "a.b", true},
      {"a.b", "a.b.c", false},
      {"a.*", "a.b", true},
      {"a.*", "a.b.c", false},
      {"a.>", "a.b.c", true},
      {"a.>", "a", false},
      {">", "a", true},
      {"*.b.*", "x.b.y", true},
      {"seats.>", "seat.x", false},
      {"a.*.c", "a..c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubjectMatches(c.filter, c.subject), c.want)
        << c.filter << " " << c.subject;
  }
}

}  // namespace
}  // namespace truvel::daemon
