// The real daemon on a real nats-server, and the real runtime with one exec
// seat, while the nats-server is killed (SIGKILL) and started again on the
// same port and store: the seat's session outlives the outage, requests that
// need the store are refused as unavailable meanwhile, status says so, and
// every message whose send was answered ok is answered exactly once.
// Skipped when nats-server is missing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "daemon/nats_server_fixture.h"
#include "message_stack.h"

namespace truvel::e2e {
namespace {

using testkit::Count;

class NatsOutage : public Stack {
 protected:
  void SetUp() override {
    if (daemon::testing::FindNatsServer().empty()) {
      GTEST_SKIP() << "no nats-server";
    }
    ASSERT_TRUE(nats.Start());
  }

  // The daemon's status, or none while it does not answer.
  std::optional<dc::Status> Status() {
    auto st = client.Status(Context());
    if (!st) return std::nullopt;
    return *st;
  }
  bool Connected() {
    auto st = Status();
    return st && st->NATS.Connected;
  }

  // The stored answers to each message, by the message's id.
  std::map<std::string, int> AnswerCounts() {
    std::map<std::string, int> n;
    for (const auto& a : Answers("alpha")) n[a.json.value("in_reply_to", "")]++;
    return n;
  }

  daemon::testing::NatsServer nats;
};

TEST_F(NatsOutage, TheSessionOutlivesTheServerAndNothingAnsweredIsLost) {
  // An ack wait well above the seat's heartbeat, short enough that what
  // the outage left unacknowledged comes back soon.
  StartDaemon({"--nats", nats.url(), "--ack-wait", "20s"});
  // Slow enough that messages are still in hand when the server goes.
  Seat("alpha", "answer.sh", {"0.5"});
  StartRuntime();

  std::vector<std::string> ok;  // every id whose send was answered ok
  std::string out;
  ASSERT_EQ(
      Send({"--msg-id", "before-1", "--wait", "120s", "alpha", "one"}, &out), 0)
      << out;
  EXPECT_EQ(out, "answer to before-1\n");
  ok.push_back("before-1");
  for (int i = 0; i < 3; i++) {
    std::string id = "inflight-" + std::to_string(i);
    ASSERT_EQ(Send({"--msg-id", id, "alpha", "in flight"}, &out), 0) << out;
    ok.push_back(id);
  }
  auto up = Status();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Network, "nats");
  EXPECT_TRUE(up->NATS.Connected);
  ASSERT_EQ(up->Sessions.size(), 1u);
  const std::string session_id = up->Sessions[0].ID;
  ASSERT_EQ(Count(RuntimeLog(), "msg=\"seat session open\""), 1u);

  nats.Stop();  // SIGKILL
  ASSERT_TRUE(testkit::Eventually([&] { return !Connected(); }, 60s));
  auto down = Status();
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->NATS.Connected);
  EXPECT_NE(down->LastError, "");
  ASSERT_EQ(down->Sessions.size(), 1u) << "the held session is still listed";
  EXPECT_EQ(down->Sessions[0].ID, session_id);
  ASSERT_TRUE(down->Sessions[0].SeatNATS);
  EXPECT_FALSE(down->Sessions[0].SeatNATS->Connected);

  // A send is refused as the daemon refuses it: exit status 1, the code in
  // its message.
  {
    testkit::Ran r = Cli("truvel", {"send", "--socket", sock, "--msg-id",
                                    "during-1", "alpha", "x"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("unavailable"), std::string::npos) << r.err;
  }
  // The runtime kept pulling on its session and was refused, rather than
  // losing it.
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        std::string log = RuntimeLog();
        return log.find("msg=\"pull failed\"") != std::string::npos &&
               log.find("unavailable") != std::string::npos;
      },
      120s))
      << "the runtime never met the outage";

  ASSERT_TRUE(nats.Start());
  ASSERT_TRUE(testkit::Eventually([&] { return Connected(); }, 60s));
  ASSERT_EQ(
      Send({"--msg-id", "after-1", "--wait", "180s", "alpha", "two"}, &out), 0)
      << out;
  EXPECT_EQ(out, "answer to after-1\n");
  ok.push_back("after-1");

  ASSERT_TRUE(testkit::Eventually(
      [&] {
        auto n = AnswerCounts();
        for (const auto& id : ok) {
          if (n[id] == 0) return false;
        }
        return true;
      },
      180s))
      << "not every message answered";
  auto n = AnswerCounts();
  for (const auto& id : ok) EXPECT_EQ(n[id], 1) << id;

  // What was refused was not stored behind the refusal's back.
  for (const auto& m : Read("seats.local.alpha.inbox")) {
    EXPECT_NE(m.msg_id, "during-1") << "a refused send was stored";
  }

  // The same session throughout: never lost, never reopened.
  auto back = Status();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Sessions.size(), 1u);
  EXPECT_EQ(back->Sessions[0].ID, session_id);
  std::string log = RuntimeLog();
  EXPECT_EQ(Count(log, "msg=\"seat session open\""), 1u);
  EXPECT_EQ(Count(log, "seat session lost"), 0u);
  EXPECT_EQ(StopRuntime(), 0);
}

}  // namespace
}  // namespace truvel::e2e
