#include <gtest/gtest.h>

#include <map>
#include <string>

#include "daemon/nats_server_fixture.h"
#include "daemon/nats_store.h"
#include "kit/wait.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

// A stream kept three times: one node killed with SIGKILL while messages
// flow loses nothing that was answered, and retries by the same id store
// each message once.
TEST(NatsClusterTest, ANodeKilledMidStreamLosesNothingAnswered) {
  if (testing::FindNatsServer().empty()) GTEST_SKIP() << "no nats-server";
  testing::NatsCluster cluster;
  ASSERT_TRUE(cluster.Start());
  NatsOptions o;
  o.urls = cluster.urls();
  o.replicas = 3;
  o.request_wait = 2s;
  std::unique_ptr<MessageStore> store;
  // The cluster elects its leaders first; until then opening fails.
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        auto s = OpenNatsMessageStore(o);
        if (s) store = std::move(*s);
        return bool(s);
      },
      60s));
  ASSERT_FALSE(store->AddConsumer({"local/alpha", std::string(kSeatsStream),
                                   "seats.local.alpha.inbox", 30s}));

  constexpr int kMessages = 60;
  for (int i = 0; i < kMessages; i++) {
    if (i == kMessages / 3) cluster.node(0).Stop();
    Message m;
    m.subject = "seats.local.alpha.inbox";
    m.data = "m" + std::to_string(i);
    std::string id = "id-" + std::to_string(i);
    // An unanswered publish is sent again with its id until answered.
    ASSERT_TRUE(
        testkit::Eventually([&] { return bool(store->Publish(m, id)); }, 60s))
        << "message " << i;
  }

  std::map<std::string, int> got;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        auto d = store->Fetch(Context(), "local/alpha", 50, 500ms);
        if (!d) return false;
        for (const auto& x : *d) {
          got[x.stored.msg.data]++;
          (void)store->Ack(x.ack_id, AckKind::kAck);
        }
        return got.size() == size_t(kMessages);
      },
      60s))
      << got.size();
  for (const auto& [data, n] : got) EXPECT_EQ(n, 1) << data;
  store->Close();
}

}  // namespace
}  // namespace truvel::daemon
