#include "daemon/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <set>
#include <thread>

#include "daemon/limits.h"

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

Message Msg(std::string subject, std::string data) {
  Message m;
  m.subject = std::move(subject);
  m.data = std::move(data);
  m.sender = "spiffe://local/user/me";
  m.verified = true;
  return m;
}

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

TEST_F(MessageStoreTest, StoresInOrderAndReadsWithFilters) {
  EXPECT_EQ(Publish("seats.local.alpha.inbox", "a"), 1u);
  EXPECT_EQ(Publish("seats.local.beta.inbox", "b"), 2u);
  EXPECT_EQ(Publish("seats.local.alpha.done", "c"), 3u);
  auto none = store_->Publish(Msg("other.subject", "x"), "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoStream));

  struct Case {
    std::string filter;
    uint64_t after;
    std::vector<std::string> want;
  } cases[] = {
      {">", 0, {"a", "b", "c"}},
      {"seats.*.alpha.*", 0, {"a", "c"}},
      {"seats.local.*.inbox", 1, {"b"}},
      {"seats.local.alpha.done", 0, {"c"}},
      {"seats.>", 3, {}},
  };
  for (const auto& c : cases) {
    auto r = store_->Read(Context(), kSeatsStream, c.filter, c.after, 10, 0s);
    ASSERT_TRUE(r) << c.filter;
    std::vector<std::string> got;
    for (const auto& m : *r) got.push_back(m.msg.data);
    EXPECT_EQ(got, c.want) << c.filter;
  }
  auto r = store_->Read(Context(), kSeatsStream, ">", 0, 1, 0s);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].msg.sender, "spiffe://local/user/me");
  EXPECT_TRUE((*r)[0].msg.verified);
  EXPECT_EQ((*r)[0].msg.time, clock_.Now());
}

TEST_F(MessageStoreTest, DuplicateIdsWithinTheWindowAreStoredOnce) {
  EXPECT_EQ(Publish(kInbox, "a", "m1"), 1u);
  auto dup = store_->Publish(Msg(kInbox, "again"), "m1");
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->duplicate);
  EXPECT_EQ(dup->seq, 1u);
  clock_.Advance(2min + 1s);
  auto later = store_->Publish(Msg(kInbox, "later"), "m1");
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->duplicate);
  EXPECT_EQ(later->seq, 2u);
  auto r = store_->Read(Context(), kSeatsStream, ">", 0, 10, 0s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
}

TEST_F(MessageStoreTest, KeepsOnlyTheNewestStatusPerSubject) {
  Publish("seats.local.alpha.status", "s1");
  Publish("seats.local.beta.status", "t1");
  Publish("seats.local.alpha.status", "s2");
  auto r = store_->Read(Context(), kSeatsStream, "seats.*.*.status", 0, 10, 0s);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].msg.data, "t1");
  EXPECT_EQ((*r)[1].msg.data, "s2");
  EXPECT_EQ((*r)[1].seq, 3u);
}

TEST_F(MessageStoreTest, UnackedDeliveryComesAgainAfterTheAckWait) {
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

TEST_F(MessageStoreTest, NakProgressAndAck) {
  Reopen(2s);
  Publish(kInbox, "a");
  Delivery d = FetchOne();
  ASSERT_FALSE(store_->Ack(d.ack_id, AckKind::kNak));
  EXPECT_TRUE(Is(store_->Ack(d.ack_id, AckKind::kAck), ErrNoMessage));
  Delivery again = FetchOne(0s);
  EXPECT_EQ(again.delivered, 2u);

  // Progress, repeated within each wait, keeps it out past its first wait.
  for (int i = 0; i < 4; i++) {
    ASSERT_FALSE(store_->Ack(again.ack_id, AckKind::kProgress));
    ticker_.Advance(1500ms);
    EXPECT_EQ(FetchNow(), 0u);
  }
  ASSERT_FALSE(store_->Ack(again.ack_id, AckKind::kAck));
  EXPECT_TRUE(Is(store_->Ack(again.ack_id, AckKind::kAck), ErrNoMessage));
  ticker_.Advance(1h);
  EXPECT_EQ(FetchNow(), 0u);
  EXPECT_TRUE(Is(store_->Ack("nonsense", AckKind::kAck), ErrNoMessage));
}

TEST_F(MessageStoreTest, CountsAndSettlementsSurviveReopen) {
  Reopen(1h);
  for (int i = 0; i < 4; i++) Publish(kInbox, std::to_string(i));
  auto r = store_->Fetch(Context(), "alpha", 3, 0s);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  ASSERT_FALSE(store_->Ack((*r)[1].ack_id, AckKind::kAck));
  std::string old_id = (*r)[0].ack_id;
  Reopen(1h);
  EXPECT_TRUE(Is(store_->Ack(old_id, AckKind::kAck), ErrNoMessage));
  r = store_->Fetch(Context(), "alpha", 10, 0s);
  ASSERT_TRUE(r);
  std::vector<std::pair<uint64_t, uint64_t>> got;
  for (auto& d : *r) got.push_back({d.stored.seq, d.delivered});
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{
                     {1, 2}, {3, 2}, {4, 1}}));
  for (auto& d : *r) ASSERT_FALSE(store_->Ack(d.ack_id, AckKind::kAck));
  Reopen(1h);
  EXPECT_EQ(FetchNow(), 0u);
  EXPECT_EQ(Publish(kInbox, "next"), 5u);
  EXPECT_EQ(FetchOne(0s).stored.seq, 5u);
}

TEST_F(MessageStoreTest, FetchWakesOnPublishAndOnCancel) {
  std::thread pub([&] {
    (void)Sleep(Context(), 100ms);  // a publish some time into the wait
    Publish(kInbox, "late");
  });
  Delivery d = FetchOne(30s);
  EXPECT_EQ(d.stored.msg.data, "late");
  pub.join();

  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&] {
    (void)Sleep(Context(), 100ms);  // a cancel some time into the wait
    cancel();
  });
  auto start = SteadyClock::now();
  auto r = store_->Fetch(ctx, "alpha", 1, 60s);
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_LT(SteadyClock::now() - start, 30s);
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

// What a read answers is bounded in bytes as well as in count, the first
// message always comes, and no sequence lies after 2^63 - 1.
TEST_F(MessageStoreTest, ReadsAndFetchesAreBoundedInBytes) {
  std::string big(10000, 'x');
  for (int i = 0; i < 10; i++) Publish(kInbox, big);
  Publish("seats.local.beta.done", "small");
  size_t one = EventBound(big.size(), 2, kInbox.size());
  auto r = store_->Read(Context(), kSeatsStream, ">", 0, 100, 0s, 3 * one);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);
  r = store_->Read(Context(), kSeatsStream, "seats.*.*.inbox", 0, 100, 0s, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  auto f = store_->Fetch(Context(), "alpha", 100, 0s, 4 * one + 1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 4u);

  for (uint64_t after : {uint64_t(INT64_MAX), uint64_t(1) << 63, UINT64_MAX}) {
    r = store_->Read(Context(), kSeatsStream, ">", after, 100, 0s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty()) << after;
  }
  // A filter that matches no subject held answers nothing, also when it
  // waits (here until the ticker passes its wait).
  r = store_->Read(Context(), kSeatsStream, "seats.*.gamma.>", 0, 100, 0s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  r = store_->Read(Context(), kSeatsStream, "seats.local.beta.*", 0, 100, 0s);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].seq, 11u);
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

class ArchiveStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenSqliteArchiveStore(dir_.path() + "/truvel.db");
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  static ArchiveTurn T(int64_t seq, std::string role, std::string body) {
    return ArchiveTurn{seq, FromUnix(1'800'000'000 + seq), std::move(role),
                       std::move(body), R"({"k":1})"};
  }
  TempDir dir_;
  std::unique_ptr<ArchiveStore> store_;
};

TEST_F(ArchiveStoreTest, PutCountsDuplicatesAndRefusesConflicts) {
  Time now = FromUnix(1'800'000'000);
  auto r = store_->Put("sess0001", "alpha", "host/alpha",
                       {T(0, "user", "hi"), T(1, "assistant", "hello")}, now);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->inserted, 2);
  r = store_->Put("sess0001", "alpha", "host/alpha",
                  {T(1, "assistant", "hello"), T(2, "user", "more")}, now);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->inserted, 1);
  EXPECT_EQ(r->duplicates, 1);
  r = store_->Put("sess0001", "alpha", "host/alpha",
                  {T(3, "assistant", "x"), T(2, "user", "other")}, now);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTurnConflict));
  r = store_->Put("sess0001", "beta", "host/beta", {T(9, "user", "x")}, now);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSessionTaken));

  auto all = store_->Get("sess0001", true, std::nullopt, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->turns.size(), 3u);  // seq 3 of the refused put is absent
  EXPECT_EQ(all->turns[2].body, "more");
  EXPECT_EQ(all->turns[0].meta, R"({"k":1})");
  EXPECT_EQ(all->session.owner, "host/alpha");
  EXPECT_FALSE(all->has_next);

  auto p1 = store_->Get("sess0001", false, std::nullopt, 2);
  ASSERT_TRUE(p1);
  ASSERT_EQ(p1->turns.size(), 2u);
  EXPECT_TRUE(p1->has_next);
  EXPECT_EQ(p1->next, 1);
  auto p2 = store_->Get("sess0001", false, p1->next, 2);
  ASSERT_TRUE(p2);
  ASSERT_EQ(p2->turns.size(), 1u);
  EXPECT_EQ(p2->turns[0].seq, 2);
  EXPECT_FALSE(p2->has_next);
  auto after0 = store_->Get("sess0001", false, int64_t(0), 100);
  ASSERT_TRUE(after0);
  EXPECT_EQ(after0->turns.size(), 2u);

  auto missing = store_->Get("nosuchsession", true, std::nullopt, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
}

}  // namespace
}  // namespace truvel::daemon
