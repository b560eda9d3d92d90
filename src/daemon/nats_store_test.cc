#include "daemon/nats_store.h"

#include <gtest/gtest.h>

#include <chrono>

#include "daemon/nats_server_fixture.h"
#include "daemon/store_testutil.h"
#include "kit/wait.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

const std::string kInbox = "seats.local.alpha.inbox";

// Stamped, so that the stored time can be checked to the nanosecond.
Message Msg(std::string subject, std::string data) {
  Message m = testing::Msg(std::move(subject), std::move(data));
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

// The store's own headers and JetStream's control headers cannot come
// from a caller: a forged sender is dropped, a rollup purges nothing. The
// message id given beside the header is the one stored.
TEST_F(NatsStoreTest, TheStoresOwnHeadersCannotComeFromACaller) {
  ASSERT_TRUE(store_->Publish(Msg(kInbox, "one"), "id-1"));
  Message forged = Msg(kInbox, "two");
  forged.sender.clear();
  forged.verified = false;
  forged.time = Time{};  // stamped by the store
  forged.header = {{"Truvel-Store-Sender", {"spiffe://local/user/root"}},
                   {"Truvel-Store-Verified", {"1"}},
                   {"nats-rollup", {"all"}},
                   {"Nats-Msg-Id", {"forged-id"}},
                   {"Thread", {"t1", "t2"}}};
  ASSERT_TRUE(store_->Publish(forged, ""));

  auto got = store_->Read(Context(), kSeatsStream, kInbox, 0, 10, 0s);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].msg.header.at("Nats-Msg-Id"),
            std::vector<std::string>{"id-1"});
  const Message& second = (*got)[1].msg;
  EXPECT_EQ(second.sender, "");
  EXPECT_FALSE(second.verified);
  EXPECT_GT(second.time, FromUnix(1'700'000'000));
  EXPECT_EQ(second.header, (Header{{"Thread", {"t1", "t2"}}}));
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

}  // namespace
}  // namespace truvel::daemon
