#include "daemon/nats_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemon/nats_server_fixture.h"
#include "kit/wait.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

const std::string kInbox = "seats.local.alpha.inbox";
const std::string kStatus = "seats.local.alpha.status";

Message Msg(std::string subject, std::string data) {
  Message m;
  m.subject = std::move(subject);
  m.data = std::move(data);
  m.sender = "spiffe://local/user/me";
  m.verified = true;
  m.time = FromUnixNano(1'700'000'000'123'456'789);
  return m;
}

class NatsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::FindNatsServer().empty()) GTEST_SKIP() << "no nats-server";
    ASSERT_TRUE(server_.Start());
    Reopen();
  }

  NatsOptions Options() {
    NatsOptions o;
    o.urls = {server_.url()};
    o.request_wait = 1s;
    return o;
  }

  // The server's own clock runs the ack wait: wide enough that a loaded
  // machine still renews in time.
  void Reopen(Duration ack_wait = 1s) {
    if (store_) store_->Close();
    store_.reset();
    auto s = OpenNatsMessageStore(Options());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    ASSERT_FALSE(store_->AddConsumer(
        {"local/alpha", std::string(kSeatsStream), kInbox, ack_wait}));
  }

  uint64_t Publish(const std::string& subject, const std::string& data,
                   const std::string& id = "") {
    auto r = store_->Publish(Msg(subject, data), id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->seq : 0;
  }

  std::vector<Delivery> Fetch(size_t batch, Duration wait = 10s) {
    auto r = store_->Fetch(Context(), "local/alpha", batch, wait);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<Delivery>{};
  }

  testing::NatsServer server_;
  std::unique_ptr<MessageStore> store_;
};

TEST_F(NatsStoreTest, PublishStoresOnceWithinTheWindowAndKeepsTheMessage) {
  EXPECT_TRUE(store_->Captures(kInbox));
  EXPECT_FALSE(store_->Captures("other.subject"));
  auto none = store_->Publish(Msg("other.subject", "x"), "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoStream));

  auto a = store_->Publish(Msg(kInbox, "one"), "id-1");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_FALSE(a->duplicate);
  EXPECT_EQ(a->stream, kSeatsStream);
  auto again = store_->Publish(Msg(kInbox, "one again"), "id-1");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(again->seq, a->seq);
  EXPECT_GT(Publish(kInbox, "two", "id-2"), a->seq);

  // The store's own headers and JetStream's control headers cannot come
  // from a caller: a forged sender is dropped, a rollup purges nothing.
  Message forged = Msg(kInbox, "three");
  forged.sender.clear();
  forged.verified = false;
  forged.time = Time{};  // stamped by the store
  forged.header = {{"Truvel-Store-Sender", {"spiffe://local/user/root"}},
                   {"nats-rollup", {"all"}},
                   {"Thread", {"t1", "t2"}}};
  ASSERT_TRUE(store_->Publish(forged, ""));

  auto got = store_->Read(Context(), kSeatsStream, kInbox, 0, 10, 0s);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  const Message& first = (*got)[0].msg;
  EXPECT_EQ(first.data, "one");
  EXPECT_EQ(first.sender, "spiffe://local/user/me");
  EXPECT_TRUE(first.verified);
  EXPECT_EQ(UnixNano(first.time), 1'700'000'000'123'456'789);
  EXPECT_EQ(first.header.at("Nats-Msg-Id"), std::vector<std::string>{"id-1"});
  const Message& third = (*got)[2].msg;
  EXPECT_EQ(third.sender, "");
  EXPECT_FALSE(third.verified);
  EXPECT_GT(third.time, FromUnix(1'700'000'000));
  EXPECT_EQ(third.header.count("Truvel-Store-Sender"), 0u);
  EXPECT_EQ(third.header.at("Thread"), (std::vector<std::string>{"t1", "t2"}));

  // Read pages after a sequence, and within a byte bound (the first
  // always comes).
  auto after = store_->Read(Context(), kSeatsStream, "seats.>", (*got)[0].seq,
                            10, 0s, 1);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].msg.data, "two");
}

TEST_F(NatsStoreTest, ReadWaitsForTheFirstMessage) {
  auto start = SteadyTicker().Now();
  auto empty = store_->Read(Context(), kSeatsStream, kInbox, 0, 10, 200ms);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_GE(SteadyTicker().Now() - start, 200ms);

  std::thread pub([&] { Publish(kInbox, "late"); });
  auto got = store_->Read(Context(), kSeatsStream, kInbox, 0, 10, 30s);
  pub.join();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].msg.data, "late");
}

TEST_F(NatsStoreTest, FetchCountsDeliveriesAndSettlesByAckNakAndWait) {
  Publish(kInbox, "a");
  Publish(kInbox, "b");
  Publish("seats.local.beta.inbox", "not alpha's");

  auto first = Fetch(10);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].stored.msg.data, "a");
  EXPECT_EQ(first[0].delivered, 1u);
  EXPECT_EQ(first[1].delivered, 1u);
  EXPECT_NE(first[0].ack_id, first[1].ack_id);

  // Another consumer's ack id is not this one's.
  EXPECT_TRUE(Is(store_->Ack(first[1].ack_id, AckKind::kAck, "local/beta"),
                 ErrNoMessage));
  EXPECT_TRUE(Is(store_->Ack("no-such-id", AckKind::kAck), ErrNoMessage));

  // b settled for good; a back at once by nak, counted twice.
  ASSERT_FALSE(store_->Ack(first[1].ack_id, AckKind::kAck, "local/alpha"));
  EXPECT_TRUE(Is(store_->Ack(first[1].ack_id, AckKind::kAck), ErrNoMessage));
  ASSERT_FALSE(store_->Ack(first[0].ack_id, AckKind::kNak));
  auto second = Fetch(10);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].stored.msg.data, "a");
  EXPECT_EQ(second[0].delivered, 2u);

  // Unacknowledged, it comes again after the ack wait, and its old ack id
  // no longer settles anything.
  auto third = Fetch(10);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].delivered, 3u);
  EXPECT_TRUE(Is(store_->Ack(second[0].ack_id, AckKind::kAck), ErrNoMessage));

  // In progress, renewed, keeps it out past its first wait (1s).
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(store_->Ack(third[0].ack_id, AckKind::kProgress));
    EXPECT_TRUE(Fetch(10, 400ms).empty());
  }
  ASSERT_FALSE(store_->Ack(third[0].ack_id, AckKind::kAck));
  EXPECT_TRUE(Fetch(10, 1200ms).empty());

  auto unknown = store_->Fetch(Context(), "nobody", 1, 0s);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrNoConsumer));
}

TEST_F(NatsStoreTest, StatusKeepsOnlyTheNewestPerSeat) {
  Publish(kInbox, "m1");
  Publish(kStatus, "s1");
  Publish("seats.local.beta.status", "b1");
  Publish(kStatus, "s2");
  Publish(kInbox, "m2");
  Publish(kStatus, "s3");

  auto status =
      store_->Read(Context(), kSeatsStream, "seats.*.*.status", 0, 10, 0s);
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_EQ(status->size(), 2u);
  EXPECT_EQ((*status)[0].msg.data, "b1");
  EXPECT_EQ((*status)[1].msg.data, "s3");
  auto inbox = store_->Read(Context(), kSeatsStream, kInbox, 0, 10, 0s);
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->size(), 2u);
}

TEST_F(NatsStoreTest, AStreamWithOtherSettingsIsRefusedNotChanged) {
  struct Case {
    const char* name;
    std::function<void(NatsOptions&)> change;
    const char* setting;
  };
  const Case cases[] = {
      {"window", [](NatsOptions& o) { o.duplicate_window = 5min; },
       "duplicate window"},
      {"subjects",
       [](NatsOptions& o) { o.streams[0].subjects = {"seats.*.*.inbox"}; },
       "subjects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NatsOptions o = Options();
    c.change(o);
    auto s = OpenNatsMessageStore(o);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.setting), std::string::npos)
        << s.error().message();
  }
  // Still the stream it was: another open with the same settings works.
  auto same = OpenNatsMessageStore(Options());
  ASSERT_TRUE(same) << same.error().message();
}

TEST_F(NatsStoreTest, UndeliveredMessagesOutliveTheDaemonAndTheServer) {
  Publish(kInbox, "done");
  Publish(kInbox, "pending-1");
  Publish(kInbox, "pending-2");
  auto got = Fetch(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(store_->Ack(got[0].ack_id, AckKind::kAck));

  // A new daemon on a server that was killed and came back.
  store_->Close();
  store_.reset();
  server_.Stop();
  ASSERT_TRUE(server_.Start());
  Reopen();
  auto rest = Fetch(10);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].stored.msg.data, "pending-1");
  EXPECT_EQ(rest[1].stored.msg.data, "pending-2");
  // The duplicate window came back too.
  auto dup = store_->Publish(Msg(kInbox, "x"), "");
  ASSERT_TRUE(dup);
}

TEST_F(NatsStoreTest, TheServerGoingAwayFailsCallsUntilItComesBack) {
  Publish(kInbox, "before");
  server_.Stop();
  auto down = store_->Publish(Msg(kInbox, "during"), "during-1");
  EXPECT_FALSE(down);
  auto fetch = store_->Fetch(Context(), "local/alpha", 1, 0s);
  EXPECT_TRUE(!fetch || fetch->empty());

  ASSERT_TRUE(server_.Start());
  // The same store reconnects by itself; a retry with the same id is
  // stored at most once, even when the failed try reached the server.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return bool(store_->Publish(Msg(kInbox, "during"), "during-1")); },
      30s));
  auto got = Fetch(10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].stored.msg.data, "before");
  EXPECT_EQ(got[1].stored.msg.data, "during");
}

TEST_F(NatsStoreTest, CloseWakesAWaitingFetch) {
  std::thread t([&] {
    auto r = store_->Fetch(Context(), "local/alpha", 1, 60s);
    EXPECT_TRUE(!r || r->empty());
  });
  store_->Close();
  t.join();
  auto after = store_->Publish(Msg(kInbox, "x"), "");
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrStoreClosed));
}

}  // namespace
}  // namespace truvel::daemon
