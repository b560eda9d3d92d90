#include <gtest/gtest.h>
#include <nats/nats.h>

#include <map>
#include <string>

#include "base/log.h"
#include "base/writer.h"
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

// The replicas JetStream holds of a stream, or -1 when it cannot say.
int64_t StreamReplicas(const std::vector<std::string>& urls,
                       const std::string& stream) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  jsStreamInfo* si = nullptr;
  int64_t n = -1;
  if (natsConnection_ConnectTo(&nc, urls.front().c_str()) == NATS_OK &&
      natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
      js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK) {
    n = si->Config->Replicas;
  }
  if (si) jsStreamInfo_Destroy(si);
  if (js) jsCtx_Destroy(js);
  if (nc) natsConnection_Destroy(nc);
  return n;
}

// --nats-replicas on a cluster: what is missing is made with that many
// copies; what exists is taken with at least as many (and the difference
// logged), and refused with fewer. The archive's bucket follows the same
// rule as the stream.
TEST(NatsClusterTest, ReplicasAreMadeAcceptedWhenMoreAndRefusedWhenFewer) {
  if (testing::FindNatsServer().empty()) GTEST_SKIP() << "no nats-server";
  testing::NatsCluster cluster;
  ASSERT_TRUE(cluster.Start());
  StringWriter log;
  auto opts = [&](int replicas, std::string stream) {
    NatsOptions o;
    o.urls = cluster.urls();
    o.replicas = replicas;
    o.request_wait = 2s;
    o.log = Logger(&log, Level::kInfo);
    o.streams = {SeatsStream()};
    o.streams[0].name = stream;
    for (auto& sub : o.streams[0].subjects) sub = stream + "." + sub;
    for (auto& sub : o.streams[0].keep_last) sub = stream + "." + sub;
    return o;
  };
  // Until the cluster has its leaders, a first open fails.
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        auto s = OpenNatsMessageStore(opts(3, "R3"));
        if (s) (*s)->Close();
        return bool(s);
      },
      60s));
  EXPECT_EQ(StreamReplicas(cluster.urls(), "R3"), 3);
  auto one = OpenNatsMessageStore(opts(1, "R1"));
  ASSERT_TRUE(one) << one.error().message();
  (*one)->Close();
  EXPECT_EQ(StreamReplicas(cluster.urls(), "R1"), 1);

  // R3 asked of a stream kept once: refused, as any other setting is.
  auto fewer = OpenNatsMessageStore(opts(3, "R1"));
  ASSERT_FALSE(fewer);
  EXPECT_NE(fewer.error().message().find(
                "stream R1 exists with other replicas; change it by hand"),
            std::string::npos)
      << fewer.error().message();
  // R1 or R2 asked of a stream kept three times: used, and said so.
  for (int asked : {1, 2}) {
    log.clear();
    auto more = OpenNatsMessageStore(opts(asked, "R3"));
    ASSERT_TRUE(more) << more.error().message();
    (*more)->Close();
    std::string text = log.str();
    EXPECT_NE(text.find("stream kept with more replicas than asked"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("replicas=3 asked=" + std::to_string(asked)),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(StreamReplicas(cluster.urls(), "R3"), 3) << "never changed";

  // The bucket: made R3, used as it is by R1, never by R5.
  auto a3 = OpenNatsArchiveStore(opts(3, "R3"));
  ASSERT_TRUE(a3) << a3.error().message();
  (*a3)->Close();
  EXPECT_EQ(StreamReplicas(cluster.urls(), "KV_TRUVEL_ARCHIVE"), 3);
  log.clear();
  auto a1 = OpenNatsArchiveStore(opts(1, "R3"));
  ASSERT_TRUE(a1) << a1.error().message();
  (*a1)->Close();
  EXPECT_NE(log.str().find("bucket kept with more replicas than asked"),
            std::string::npos)
      << log.str();
  auto a5 = OpenNatsArchiveStore(opts(5, "R3"));
  ASSERT_FALSE(a5);
  EXPECT_NE(a5.error().message().find(
                "bucket TRUVEL_ARCHIVE exists with other replicas"),
            std::string::npos)
      << a5.error().message();
}

}  // namespace
}  // namespace truvel::daemon
