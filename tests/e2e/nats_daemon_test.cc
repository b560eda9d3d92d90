// The real `truvel daemon --nats`: two daemons sharing one JetStream server
// as two machines would, and a daemon killed with SIGKILL in the middle of
// publishes. Skipped when nats-server is missing.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "daemon/nats_server_fixture.h"
#include "daemonclient/client.h"
#include "kit/publishers.h"
#include "kit/stack.h"
#include "kit/wait.h"

using namespace std::chrono_literals;

namespace {

namespace dc = truvel::daemonclient;
using truvel::Context;

// A `truvel daemon` on the NATS server, in its own folder as on its own
// machine.
class Daemon : public truvel::testkit::Stack {
 public:
  explicit Daemon(std::string nats_url) : nats_url_(std::move(nats_url)) {}
  truvel::Error Start() {
    return StartDaemon({"--nats", nats_url_, "--ack-wait", "2s"});
  }
  void Kill(int sig) {
    daemon->Signal(sig);
    (void)daemon->Wait();
  }
  // The message ids of the stream's messages on `filter`, with their count.
  std::map<std::string, int> Ids(const std::string& filter) {
    std::map<std::string, int> ids;
    for (const auto& m : Read(filter)) ids[m.msg_id]++;
    return ids;
  }

 private:
  std::string nats_url_;
};

dc::PublishRequest Inbox(const std::string& id) {
  return truvel::testkit::InboxRequest("alpha", id, "payload of " + id);
}

class NatsDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (truvel::daemon::testing::FindNatsServer().empty()) {
      GTEST_SKIP() << "no nats-server";
    }
    ASSERT_TRUE(nats_.Start());
  }

  std::unique_ptr<Daemon> Start(const std::string& name) {
    auto d = std::make_unique<Daemon>(nats_.url());
    truvel::Error e = d->Start();
    EXPECT_FALSE(e) << name << " did not start: " << e.message();
    return d;
  }

  truvel::daemon::testing::NatsServer nats_;
};

TEST_F(NatsDaemonTest, TwoDaemonsShareOneStreamExactlyOnce) {
  auto a = Start("a");
  auto b = Start("b");
  ASSERT_TRUE(a->client.Publish(Context(), Inbox("m1")));
  bool dup = false;
  ASSERT_TRUE(b->client.Publish(Context(), Inbox("m1"), &dup));
  EXPECT_TRUE(dup) << "the same id through the other daemon is a duplicate";

  // Sent through a, served through b, once.
  auto session = b->client.OpenSession(Context(), {"seat", "", "", 0, "alpha"});
  ASSERT_TRUE(session) << session.error().message();
  auto ev = b->client.Pull(Context(), "alpha", 10s);
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->MsgID(), "m1");
  EXPECT_EQ((*ev)->Delivered, 1u);
  ASSERT_FALSE(b->client.Ack(Context(), (*ev)->AckID, "ack"));
  auto none = b->client.Pull(Context(), "alpha", 300ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // An answer published through b is visible through both.
  dc::PublishRequest answer;
  answer.Seat = "alpha";
  answer.Subject = "seats.local.alpha.outbox";
  answer.Data = "done";
  answer.Header = {{"Nats-Msg-Id", {"answer-1"}}};
  answer.Persist = true;
  ASSERT_TRUE(b->client.Publish(Context(), answer));
  for (Daemon* d : {a.get(), b.get()}) {
    auto ids = d->Ids("seats.local.alpha.>");
    EXPECT_EQ(ids["m1"], 1);
    EXPECT_EQ(ids["answer-1"], 1);
  }
  EXPECT_FALSE(session.value()->Close());
}

TEST_F(NatsDaemonTest, KillNineLosesNothingAnswered) {
  auto d = Start("d");
  truvel::testkit::Publishers pubs(d->client, "alpha", 4);
  ASSERT_TRUE(
      truvel::testkit::Eventually([&] { return pubs.oks() >= 100; }, 60s));
  d->Kill(SIGKILL);
  pubs.Stop();
  const auto& answered = pubs.answered();
  const auto& tried = pubs.tried();

  ASSERT_FALSE(d->Start()) << "d did not start again";
  auto ids = d->Ids("seats.local.alpha.inbox");
  for (const auto& [id, seq] : answered) EXPECT_EQ(ids[id], 1) << id;
  for (const auto& [id, n] : ids) EXPECT_EQ(n, 1) << id;
  // Sending again what was never answered stores each at most once.
  for (const auto& id : tried) {
    if (!answered.count(id)) {
      auto again = d->client.Publish(Context(), Inbox(id));
      ASSERT_TRUE(again) << again.error().message();
    }
  }
  ids = d->Ids("seats.local.alpha.inbox");
  for (const auto& id : tried) EXPECT_EQ(ids[id], 1) << id;

  // Every message comes to the seat once.
  auto session = d->client.OpenSession(Context(), {"seat", "", "", 0, "alpha"});
  ASSERT_TRUE(session) << session.error().message();
  std::map<std::string, int> delivered;
  for (;;) {
    auto ev = d->client.Pull(Context(), "alpha", 500ms);
    ASSERT_TRUE(ev) << ev.error().message();
    if (!*ev) break;
    delivered[(*ev)->MsgID()]++;
    ASSERT_FALSE(d->client.Ack(Context(), (*ev)->AckID, "ack"));
  }
  for (const auto& id : tried) EXPECT_EQ(delivered[id], 1) << id;
  EXPECT_FALSE(session.value()->Close());
}

}  // namespace

namespace {

// The --nats flags a user can get wrong are usage errors, said once and
// without secrets; a server that is not there names the URL tried.
TEST(NatsDaemonFlags, WrongFlagsAreUsageErrorsAndErrorsNameTheServer) {
  truvel::testkit::Stack s;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"--nats", "http://ann:pw-s3cret@127.0.0.1:4222"},
       2,
       "server URL \"http://127.0.0.1:4222\": want nats://"},
      {{"--nats", "127.0.0.1:4222"}, 2, "want nats://"},
      {{"--nats-replicas", "3"}, 2, "need --nats"},
      {{"--nats", "nats://127.0.0.1:4222", "--nats-replicas", "0"},
       2,
       "nats replicas 0: want 1 to 5"},
      {{"--nats", "nats://ann:pw-s3cret@127.0.0.1:" +
                      std::to_string(truvel::daemon::testing::FreePort())},
       1,
       "truvel: store: nats: connect to nats://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"daemon", "--socket", s.dir + "/d.sock",
                                     "--data", s.dir + "/data"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    truvel::testkit::Ran r = s.Cli("truvel", args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("pw-s3cret"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(".c:"), std::string::npos) << r.err;
  }
}

}  // namespace
