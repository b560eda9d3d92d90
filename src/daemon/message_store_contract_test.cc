// What every MessageStore does, one table of cases run against each store,
// so that the embedded store and JetStream cannot drift apart. Ack waits
// run in real time here (JetStream's on the server's clock, at least a
// second), and redeliveries are waited for, generously.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "daemon/limits.h"
#include "daemon/store_testutil.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

const std::string kInbox = "seats.local.alpha.inbox";
const std::string kAlpha = "local/alpha";
const std::string kBeta = "local/beta";

using testing::Msg;

class MessageStoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = testing::MakeBackend(GetParam());
    if (std::string why = backend_->Missing(); !why.empty())
      GTEST_SKIP() << why;
    ASSERT_TRUE(backend_->Start());
    Reopen();
  }
  void TearDown() override {
    if (store_) store_->Close();
  }

  // A store on the same data, as a restarted daemon opens it.
  void Reopen(Duration ack_wait = 1h) {
    if (store_) store_->Close();
    store_.reset();
    auto s = backend_->OpenMessages(&clock_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    ASSERT_FALSE(store_->AddConsumer(
        {kAlpha, std::string(kSeatsStream), kInbox, ack_wait}));
    ASSERT_FALSE(store_->AddConsumer({kBeta, std::string(kSeatsStream),
                                      "seats.local.beta.inbox", ack_wait}));
  }

  uint64_t Publish(const std::string& subject, const std::string& data,
                   const std::string& id = "") {
    auto r = store_->Publish(Msg(subject, data), id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->seq : 0;
  }

  std::vector<Delivery> Fetch(size_t batch, Duration wait,
                              const std::string& consumer = kAlpha) {
    auto r = store_->Fetch(Context(), consumer, batch, wait);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<Delivery>{};
  }

  // `n` deliveries, fetched in as many answers as they come in (a store
  // may answer with what it has before the batch is full).
  std::vector<Delivery> FetchN(size_t n, Duration wait = 30s) {
    std::vector<Delivery> got;
    const auto until = SteadyClock::now() + wait;
    while (got.size() < n && SteadyClock::now() < until) {
      for (auto& d : Fetch(n - got.size(), 5s)) got.push_back(std::move(d));
    }
    return got;
  }

  // One delivery, waiting generously for it.
  Delivery FetchOne(Duration wait = 30s) {
    auto r = Fetch(1, wait);
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Delivery{} : r[0];
  }

  std::vector<std::string> Datas(std::string_view filter, uint64_t after,
                                 size_t limit) {
    auto r = store_->Read(Context(), kSeatsStream, filter, after, limit, 0s);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      for (const auto& m : *r) out.push_back(m.msg.data);
    }
    return out;
  }

  std::unique_ptr<testing::StoreBackend> backend_;
  FakeClock clock_{FromUnix(1'800'000'000)};
  std::unique_ptr<MessageStore> store_;
};

TEST_P(MessageStoreContract, StoresInOrderAndReadsWithFilters) {
  EXPECT_TRUE(store_->Captures(kInbox));
  EXPECT_FALSE(store_->Captures("other.subject"));
  auto none = store_->Publish(Msg("other.subject", "x"), "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoStream));

  auto first = store_->Publish(Msg(kInbox, "a"), "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->stream, kSeatsStream);
  EXPECT_EQ(first->seq, 1u);
  EXPECT_FALSE(first->duplicate);
  EXPECT_EQ(Publish("seats.local.beta.inbox", "b"), 2u);
  EXPECT_EQ(Publish("seats.local.alpha.done", "c"), 3u);

  struct Case {
    std::string filter;
    uint64_t after;
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {">", 0, 10, {"a", "b", "c"}},
      {">", 0, 2, {"a", "b"}},
      {">", 2, 10, {"c"}},
      {"seats.*.alpha.*", 0, 10, {"a", "c"}},
      {"seats.local.*.inbox", 1, 10, {"b"}},
      {"seats.local.alpha.done", 0, 10, {"c"}},
      {"seats.>", 3, 10, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Datas(c.filter, c.after, c.limit), c.want)
        << c.filter << " after " << c.after << " limit " << c.limit;
  }

  // What a message holds comes back: its sender, the store's time when it
  // came with none, its own time to the nanosecond otherwise, its header.
  Message own = Msg(kInbox, "d");
  own.sender.clear();
  own.verified = false;
  own.time = FromUnixNano(1'700'000'000'123'456'789);
  own.header = {{"Nats-Msg-Id", {"id-d"}}, {"Thread", {"t1", "t2"}}};
  ASSERT_TRUE(store_->Publish(own, "id-d"));
  auto r = store_->Read(Context(), kSeatsStream, kInbox, 0, 10, 0s);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  const StoredMessage& a = (*r)[0];
  EXPECT_EQ(a.stream, kSeatsStream);
  EXPECT_EQ(a.seq, 1u);
  EXPECT_EQ(a.msg.subject, kInbox);
  EXPECT_EQ(a.msg.sender, "spiffe://local/user/me");
  EXPECT_TRUE(a.msg.verified);
  EXPECT_EQ(a.msg.time, clock_.Now());
  const Message& d = (*r)[1].msg;
  EXPECT_EQ(d.data, "d");
  EXPECT_EQ(d.sender, "");
  EXPECT_FALSE(d.verified);
  EXPECT_EQ(UnixNano(d.time), 1'700'000'000'123'456'789);
  EXPECT_EQ(d.header, own.header);
}

// What a read or a fetch answers is bounded in bytes as well as in count,
// the first message always comes, and no sequence lies after 2^63 - 1.
TEST_P(MessageStoreContract, ReadsAndFetchesAreBoundedInBytes) {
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
  auto f = store_->Fetch(Context(), kAlpha, 100, 30s, 4 * one + 1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 4u);
  f = store_->Fetch(Context(), kAlpha, 100, 30s, 1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].stored.seq, 5u);

  for (uint64_t after : {uint64_t(INT64_MAX), uint64_t(1) << 63, UINT64_MAX}) {
    r = store_->Read(Context(), kSeatsStream, ">", after, 100, 0s);
    ASSERT_TRUE(r) << after << ": " << r.error().message();
    EXPECT_TRUE(r->empty()) << after;
  }
  // A filter that matches no subject held answers nothing.
  EXPECT_TRUE(Datas("seats.*.gamma.>", 0, 100).empty());
  r = store_->Read(Context(), kSeatsStream, "seats.local.beta.*", 0, 100, 0s);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].seq, 11u);
}

// A read or a fetch with nothing there waits for the first message, and
// stops waiting when its context ends.
TEST_P(MessageStoreContract, ReadsAndFetchesWaitForTheFirstMessage) {
  auto start = SteadyClock::now();
  auto empty = store_->Read(Context(), kSeatsStream, kInbox, 0, 10, 200ms);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_GE(SteadyClock::now() - start, 200ms);
  start = SteadyClock::now();
  EXPECT_TRUE(Fetch(10, 200ms).empty());
  EXPECT_GE(SteadyClock::now() - start, 200ms);

  std::thread pub([&] {
    (void)Sleep(Context(), 100ms);  // a publish some time into the wait
    Publish(kInbox, "late");
  });
  auto got = store_->Read(Context(), kSeatsStream, kInbox, 0, 10, 60s);
  pub.join();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].msg.data, "late");

  std::thread pub2([&] {
    (void)Sleep(Context(), 100ms);
    Publish("seats.local.beta.inbox", "late too");
  });
  Delivery d = Fetch(1, 60s, kBeta).at(0);
  EXPECT_EQ(d.stored.msg.data, "late too");
  pub2.join();

  for (bool fetch : {false, true}) {
    SCOPED_TRACE(fetch ? "fetch" : "read");
    auto [ctx, cancel] = WithCancel(Context());
    std::thread canceller([&] {
      (void)Sleep(Context(), 100ms);  // a cancel some time into the wait
      cancel();
    });
    start = SteadyClock::now();
    if (fetch) {
      ASSERT_FALSE(store_->Ack(d.ack_id, AckKind::kAck));
      auto r = store_->Fetch(ctx, kBeta, 1, 120s);
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->empty());
    } else {
      auto r = store_->Read(ctx, kSeatsStream, "seats.*.gamma.>", 0, 10, 120s);
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->empty());
    }
    canceller.join();
    EXPECT_LT(SteadyClock::now() - start, 60s);
  }
}

TEST_P(MessageStoreContract, DuplicateIdsWithinTheWindowAreStoredOnce) {
  EXPECT_EQ(Publish(kInbox, "a", "m1"), 1u);
  auto dup = store_->Publish(Msg(kInbox, "again"), "m1");
  ASSERT_TRUE(dup) << dup.error().message();
  EXPECT_TRUE(dup->duplicate);
  EXPECT_EQ(dup->seq, 1u);
  EXPECT_EQ(dup->stream, kSeatsStream);
  EXPECT_EQ(Publish(kInbox, "b", "m2"), 2u);
  EXPECT_EQ(Publish(kInbox, "c"), 3u);  // no id: never a duplicate
  EXPECT_EQ(Publish(kInbox, "c"), 4u);
  EXPECT_EQ(Datas(">", 0, 10), (std::vector<std::string>{"a", "b", "c", "c"}));
  // Also for a store opened again on the same data.
  Reopen();
  dup = store_->Publish(Msg(kInbox, "again"), "m2");
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->duplicate);
  EXPECT_EQ(dup->seq, 2u);
}

TEST_P(MessageStoreContract, KeepsOnlyTheNewestStatusPerSubject) {
  Publish(kInbox, "m1");
  Publish("seats.local.alpha.status", "s1");
  Publish("seats.local.beta.status", "b1");
  Publish("seats.local.alpha.status", "s2");
  Publish(kInbox, "m2");
  EXPECT_EQ(Publish("seats.local.alpha.status", "s3"), 6u);
  auto r = store_->Read(Context(), kSeatsStream, "seats.*.*.status", 0, 10, 0s);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].msg.data, "b1");
  EXPECT_EQ((*r)[1].msg.data, "s3");
  EXPECT_EQ((*r)[1].seq, 6u);
  EXPECT_EQ(Datas(kInbox, 0, 10), (std::vector<std::string>{"m1", "m2"}));
}

TEST_P(MessageStoreContract, FetchDeliversInOrderAndSettlesByAckAndNak) {
  Publish(kInbox, "a");
  Publish(kInbox, "b");
  Publish("seats.local.beta.inbox", "for beta");
  Publish(kInbox, "c");

  auto first = Fetch(1, 30s);  // the batch bounds the answer
  ASSERT_EQ(first.size(), 1u);
  auto rest = FetchN(2);  // a is out: not again
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(first[0].stored.msg.data, "a");
  EXPECT_EQ(rest[0].stored.msg.data, "b");
  EXPECT_EQ(rest[1].stored.msg.data, "c");
  EXPECT_EQ(rest[1].stored.seq, 4u);
  EXPECT_EQ(rest[1].stored.stream, kSeatsStream);
  std::set<std::string> ids;
  for (const auto& d : {first[0], rest[0], rest[1]}) {
    EXPECT_EQ(d.delivered, 1u);
    ids.insert(d.ack_id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(Fetch(10, 0s).empty());
  auto beta = Fetch(10, 30s, kBeta);
  ASSERT_EQ(beta.size(), 1u);
  EXPECT_EQ(beta[0].stored.msg.data, "for beta");

  // Unknown, or another consumer's: no message.
  EXPECT_TRUE(Is(store_->Ack("no-such-id", AckKind::kAck), ErrNoMessage));
  EXPECT_TRUE(
      Is(store_->Ack(rest[0].ack_id, AckKind::kAck, kBeta), ErrNoMessage));
  EXPECT_TRUE(
      Is(store_->Ack(beta[0].ack_id, AckKind::kNak, kAlpha), ErrNoMessage));

  // b settled for good: its id is spent.
  ASSERT_FALSE(store_->Ack(rest[0].ack_id, AckKind::kAck, kAlpha));
  EXPECT_TRUE(Is(store_->Ack(rest[0].ack_id, AckKind::kAck), ErrNoMessage));
  EXPECT_TRUE(Is(store_->Ack(rest[0].ack_id, AckKind::kNak), ErrNoMessage));
  // a back at once by nak, counted twice; the nak spends its id too.
  ASSERT_FALSE(store_->Ack(first[0].ack_id, AckKind::kNak));
  EXPECT_TRUE(Is(store_->Ack(first[0].ack_id, AckKind::kAck), ErrNoMessage));
  Delivery again = FetchOne();
  EXPECT_EQ(again.stored.msg.data, "a");
  EXPECT_EQ(again.delivered, 2u);
  EXPECT_NE(again.ack_id, first[0].ack_id);
  ASSERT_FALSE(store_->Ack(again.ack_id, AckKind::kAck));
  ASSERT_FALSE(store_->Ack(rest[1].ack_id, AckKind::kAck));
  EXPECT_TRUE(Fetch(10, 0s).empty());

  auto unknown = store_->Fetch(Context(), "local/nobody", 1, 0s);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrNoConsumer));
}

// Unacknowledged, a delivery comes again once its ack wait has passed, and
// the old ack id no longer settles anything.
TEST_P(MessageStoreContract, UnackedDeliveryComesAgainAfterTheAckWait) {
  Reopen(1s);
  Publish(kInbox, "a");
  Delivery first = FetchOne();
  EXPECT_EQ(first.delivered, 1u);
  Delivery second = FetchOne(60s);
  EXPECT_EQ(second.stored.seq, first.stored.seq);
  if (GetParam() == "Nats") {
    // nats-server 2.9 under load now and then hands a due redelivery out
    // counted 1 (see DeliverySemantics in server_ops_test.cc); it still
    // comes, under a new ack id.
    EXPECT_GE(second.delivered, 1u);
  } else {
    EXPECT_EQ(second.delivered, 2u);
  }
  EXPECT_NE(second.ack_id, first.ack_id);
  EXPECT_TRUE(Is(store_->Ack(first.ack_id, AckKind::kAck), ErrNoMessage));
  EXPECT_FALSE(store_->Ack(second.ack_id, AckKind::kAck));
}

// In progress, renewed within each wait, keeps a delivery out past its
// first wait; once acknowledged it never comes again.
TEST_P(MessageStoreContract, ProgressKeepsADeliveryOut) {
  Reopen(2s);
  Publish(kInbox, "a");
  Delivery d = FetchOne();
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(store_->Ack(d.ack_id, AckKind::kProgress));
    EXPECT_TRUE(Fetch(10, 800ms).empty()) << i;
  }
  ASSERT_FALSE(store_->Ack(d.ack_id, AckKind::kAck));
  EXPECT_TRUE(Is(store_->Ack(d.ack_id, AckKind::kProgress), ErrNoMessage));
  EXPECT_TRUE(Fetch(10, 2500ms).empty());
}

// Delivery counts and settlements outlive the store (a restarted daemon);
// ack ids do not, and what was out unsettled comes again.
TEST_P(MessageStoreContract, CountsAndSettlementsSurviveReopen) {
  Reopen(2s);
  for (int i = 0; i < 4; i++) Publish(kInbox, std::to_string(i));
  auto r = FetchN(3);
  ASSERT_EQ(r.size(), 3u);
  ASSERT_FALSE(store_->Ack(r[1].ack_id, AckKind::kAck));
  std::string old_id = r[0].ack_id;
  Reopen(2s);
  EXPECT_TRUE(Is(store_->Ack(old_id, AckKind::kAck), ErrNoMessage));
  // What was out comes again (JetStream's once the wait has passed); each
  // is settled as it comes, well within its wait.
  std::vector<std::pair<uint64_t, uint64_t>> counts;
  std::map<uint64_t, uint64_t> first;  // seq: the count it first came with
  std::set<uint64_t> settled;
  auto until = SteadyClock::now() + 60s;
  while (settled.size() < 3 && SteadyClock::now() < until) {
    for (auto& d : Fetch(10, 5s)) {
      counts.push_back({d.stored.seq, d.delivered});
      first.try_emplace(d.stored.seq, d.delivered);
      if (!store_->Ack(d.ack_id, AckKind::kAck)) settled.insert(d.stored.seq);
    }
  }
  EXPECT_EQ(settled, (std::set<uint64_t>{1, 3, 4}));
  if (GetParam() == "Nats") {
    // nats-server 2.9 under load may drop a due redelivery, hand the
    // stream's last message out again counted 1, and send the dropped one
    // later counted one more (see DeliverySemantics in server_ops_test.cc):
    // every message still comes, none with fewer than its deliveries.
    EXPECT_GE(first[1], 2u);
    EXPECT_GE(first[3], 2u);
    EXPECT_GE(first[4], 1u);
  } else {
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<std::pair<uint64_t, uint64_t>>{
                          {1, 2}, {3, 2}, {4, 1}}));
  }
  Reopen(1s);
  EXPECT_TRUE(Fetch(10, 2500ms).empty());  // past the wait: nothing is out
  EXPECT_EQ(Publish(kInbox, "next"), 5u);
  Delivery next = FetchOne();
  EXPECT_EQ(next.stored.seq, 5u);
  EXPECT_EQ(next.delivered, 1u);
}

// Close wakes every waiting read and fetch; every later call fails.
TEST_P(MessageStoreContract, CloseWakesWaitersAndLaterCallsFail) {
  Publish(kInbox, "out");
  Delivery d = FetchOne();
  std::thread fetcher([&] {
    auto r = store_->Fetch(Context(), kAlpha, 1, 120s);
    EXPECT_TRUE(!r || r->empty());
  });
  std::thread reader([&] {
    auto r =
        store_->Read(Context(), kSeatsStream, "seats.*.gamma.>", 0, 1, 120s);
    EXPECT_TRUE(!r || r->empty());
  });
  (void)Sleep(Context(), 100ms);  // the waits under way
  auto start = SteadyClock::now();
  store_->Close();
  fetcher.join();
  reader.join();
  EXPECT_LT(SteadyClock::now() - start, 60s);

  auto pub = store_->Publish(Msg(kInbox, "x"), "");
  ASSERT_FALSE(pub);
  EXPECT_TRUE(Is(pub.error(), ErrStoreClosed)) << pub.error().message();
  auto read = store_->Read(Context(), kSeatsStream, ">", 0, 1, 0s);
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), ErrStoreClosed)) << read.error().message();
  auto fetch = store_->Fetch(Context(), kAlpha, 1, 0s);
  ASSERT_FALSE(fetch);
  EXPECT_TRUE(Is(fetch.error(), ErrStoreClosed)) << fetch.error().message();
  EXPECT_TRUE(Is(store_->Ack(d.ack_id, AckKind::kAck), ErrStoreClosed));
  EXPECT_TRUE(Is(store_->AddConsumer({"local/gamma", std::string(kSeatsStream),
                                      "seats.local.gamma.inbox", 1h}),
                 ErrStoreClosed));
  store_->Close();  // again: nothing more to do
}

INSTANTIATE_TEST_SUITE_P(Stores, MessageStoreContract,
                         ::testing::ValuesIn(testing::BackendNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace truvel::daemon
