// The daemon's store-backed operations over its real socket, one table of
// cases run on each store: publish with persist and duplicate ids,
// stream_read, status subjects, pull/ack/nak/progress and what a delivery
// counts, a seat's socket kept to its seat, and many clients at once.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "daemon/server_testutil.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

using namespace testing;

class DaemonOpsTest : public DaemonOnEachStore {};

TEST_P(DaemonOpsTest, PublishStoresSeatsSubjectsAndRefusesOthers) {
  Json a = Publish("seats.local.alpha.inbox", "one", "m-1");
  ASSERT_TRUE(a.value("ok", false)) << a.dump();
  EXPECT_EQ(a["published"], (Json{{"subject", "seats.local.alpha.inbox"},
                                  {"stream", "SEATS"},
                                  {"seq", 1}}));
  // Without persist, a seats subject is still stored.
  a = Publish("seats.local.alpha.status", "s", "", false);
  EXPECT_EQ(a["published"]["seq"], 2);
  // The same message id within the window answers the first message.
  a = Publish("seats.local.alpha.inbox", "one again", "m-1");
  EXPECT_EQ(a["published"]["seq"], 1);

  a = Publish("chat.room", "x", "", false);
  EXPECT_TRUE(a.value("ok", false));
  EXPECT_EQ(a["published"], (Json{{"subject", "chat.room"}}));
  a = Publish("chat.room", "x", "", true);
  EXPECT_EQ(Code(a), "no_stream");

  Json r = AskRaw(R"({"op":"stream_read","stream_read":{"subject":">"}})");
  ASSERT_EQ(r["events"].size(), 2u) << r.dump();
  Json e = r["events"][0];
  EXPECT_EQ(e["subject"], "seats.local.alpha.inbox");
  EXPECT_EQ(e["data"], dc::wire::Base64Encode("one"));
  EXPECT_EQ(e["header"], (Json{{"Nats-Msg-Id", {"m-1"}}}));
  EXPECT_EQ(e["stream"], "SEATS");
  EXPECT_EQ(e["seq"], 1);
  EXPECT_FALSE(e.contains("ack_id"));
  EXPECT_EQ(e["sender"], (Json{{"spiffe_id", "spiffe://local/user/ann"},
                               {"verified", true}}));
}

TEST_P(DaemonOpsTest, PublishThroughASessionSocketCarriesTheSeat) {
  Json info;
  auto held = Open("alpha", &info);
  Json a = Publish("seats.local.alpha.done", "answer", "", true,
                   info.value("socket", ""));
  ASSERT_TRUE(a.value("ok", false)) << a.dump();
  Json r = AskRaw(
      R"({"op":"stream_read","stream_read":{"subject":"seats.*.alpha.done"}})");
  ASSERT_EQ(r["events"].size(), 1u);
  EXPECT_EQ(r["events"][0]["sender"]["spiffe_id"], "spiffe://local/seat/alpha");
  // It speaks for its own seat only.
  Json p = AskRaw(R"({"op":"pull","pull":{"seat":"beta","wait_ns":1}})",
                  info.value("socket", ""));
  EXPECT_EQ(Code(p), "denied");
}

// The runtime publishes a seat's answers on the main socket, naming the
// seat; while the seat's session is open they speak for the seat, on its own
// subjects only.
TEST_P(DaemonOpsTest, MainSocketPublishNamingAnOpenSeatCarriesTheSeat) {
  auto publishAs = [&](const std::string& seat, const std::string& subject) {
    Json p = {{"seat", seat},
              {"subject", subject},
              {"data", dc::wire::Base64Encode("x")},
              {"persist", true}};
    Json a = Ask(Json{{"op", "publish"}, {"publish", p}});
    EXPECT_TRUE(a.value("ok", false)) << a.dump();
    Json r =
        AskRaw(Sprintf(R"({"op":"stream_read","stream_read":{"after":%d}})",
                       a["published"].value("seq", int64_t(0)) - 1));
    return r["events"][0]["sender"];
  };
  const Json user = {{"spiffe_id", "spiffe://local/user/ann"},
                     {"verified", true}};
  const Json seat = {{"spiffe_id", "spiffe://local/seat/alpha"},
                     {"verified", true}};
  // No session open: the user speaks.
  EXPECT_EQ(publishAs("alpha", "seats.local.alpha.done"), user);
  auto held = Open("alpha");
  EXPECT_EQ(publishAs("alpha", "seats.local.alpha.done"), seat);
  // Another seat's subjects, or another seat named: still the user.
  EXPECT_EQ(publishAs("alpha", "seats.local.beta.done"), user);
  EXPECT_EQ(publishAs("beta", "seats.local.alpha.done"), user);
}

// A seat's socket, which its workers reach, speaks for that seat only: it
// settles no other seat's deliveries, writes and reads no other seat's
// archive, and does not show the stream that holds every inbox.
TEST_P(DaemonOpsTest, ASessionSocketSpeaksForItsSeatOnly) {
  Json ai, bi;
  auto a = Open("alpha", &ai);
  auto b = Open("beta", &bi);
  std::string as = ai.value("socket", ""), bs = bi.value("socket", "");
  Publish("seats.local.beta.inbox", "for beta");
  Json pb = Pull("beta");
  ASSERT_EQ(pb["events"].size(), 1u) << pb.dump();
  std::string beta_ack = pb["events"][0].value("ack_id", "");
  auto ack = [&](const std::string& kind, const std::string& socket) {
    return Ask(Json{{"op", "ack"}, {"ack", {{"id", beta_ack}, {"kind", kind}}}},
               socket);
  };
  for (const char* kind : {"ack", "nak", "progress"}) {
    EXPECT_EQ(Code(ack(kind, as)), "no_message") << kind;
  }
  // Still out for beta, which settles it through its own socket.
  EXPECT_TRUE(ack("ack", bs).value("ok", false));

  Json r = AskRaw(R"({"op":"stream_read","stream_read":{"subject":">"}})", as);
  EXPECT_EQ(Code(r), "denied") << r.dump();

  auto put = [&](Json addr, const std::string& socket) {
    addr["turns"] = {{{"seq", 0},
                      {"at", "2026-01-02T03:04:05Z"},
                      {"role", "user"},
                      {"body", "x"}}};
    return Ask(Json{{"op", "sessions_put"}, {"sessions_put", addr}}, socket);
  };
  EXPECT_EQ(Code(put({{"sessionId", "beta-session"}, {"seat", "beta"}}, as)),
            "denied");
  EXPECT_EQ(Code(put({{"sessionId", "beta-session"}, {"forSeat", "beta"}}, as)),
            "denied");
  ASSERT_TRUE(put({{"sessionId", "beta-session"}}, bs).value("ok", false));
  ASSERT_TRUE(put({{"sessionId", "alpha-session"}}, as).value("ok", false));
  auto get = [&](const std::string& id, const std::string& socket) {
    return Ask(
        Json{{"op", "sessions_get"}, {"sessions_get", {{"sessionId", id}}}},
        socket);
  };
  EXPECT_EQ(Code(get("beta-session", as)), "not_found");
  EXPECT_EQ(get("alpha-session", as)["history"]["session"]["seat"], "alpha");
  // The user's socket reads every seat's.
  EXPECT_EQ(get("beta-session", "")["history"]["session"]["seat"], "beta");
}

TEST_P(DaemonOpsTest, StatusSubjectsKeepOnlyTheNewest) {
  Publish("seats.local.alpha.status", "old");
  Publish("seats.local.alpha.status", "new");
  Json r = AskRaw(
      R"({"op":"stream_read","stream_read":{"subject":"seats.local.alpha.status"}})");
  ASSERT_EQ(r["events"].size(), 1u);
  EXPECT_EQ(r["events"][0]["data"], dc::wire::Base64Encode("new"));
}

TEST_P(DaemonOpsTest, StreamReadWaitsForTheFirstMessage) {
  // The longest wait a client can ask for is a long wait, not one that has
  // already run out.
  for (int64_t wait_ns : {int64_t(30000000000), INT64_MAX}) {
    log_->clear();
    std::string subject = Sprintf("seats.local.w%d.done", wait_ns % 1000);
    Conn c(socket_);
    c.Send(dc::wire::Dump(
        Json{{"op", "stream_read"},
             {"stream_read",
              {{"subject", subject}, {"after", 0}, {"wait_ns", wait_ns}}}}));
    ASSERT_TRUE(Eventually([&] { return server_->Waiting() == 1; }));
    Publish(subject, "late");
    Json r = c.Read();
    ASSERT_EQ(r["events"].size(), 1u) << wait_ns << " " << r.dump();
    EXPECT_EQ(r["events"][0]["data"], dc::wire::Base64Encode("late"));
  }
  // A pull too.
  auto held = Open("alpha");
  Publish("seats.local.alpha.inbox", "there");
  Json p = Ask(Json{{"op", "pull"},
                    {"pull", {{"seat", "alpha"}, {"wait_ns", INT64_MAX}}}});
  EXPECT_EQ(p["events"].size(), 1u) << p.dump();
}

TEST_P(DaemonOpsTest, PullAndAck) {
  EXPECT_EQ(Code(Pull("alpha", 1ms)), "no_seat");
  EXPECT_EQ(Code(AskRaw(R"({"op":"pull","pull":{"wait_ns":1}})")), "no_seat");
  EXPECT_EQ(Pull("alpha", 1ms)["error"], "no open seat session");
  auto held = Open("alpha");
  // Nothing there: the wait runs out with no events.
  Json none = Pull("alpha", 50ms);
  EXPECT_EQ(none, (Json{{"ok", true}}));

  Publish("seats.local.alpha.inbox", "hi", "m-1");
  Json a = Pull("alpha");
  ASSERT_EQ(a["events"].size(), 1u) << a.dump();
  Json e = a["events"][0];
  EXPECT_EQ(e["subject"], "seats.local.alpha.inbox");
  EXPECT_EQ(e["seq"], 1);
  EXPECT_EQ(e["delivered"], 1);
  EXPECT_EQ(e["stream"], "SEATS");
  EXPECT_EQ(e["sender"]["verified"], true);
  std::string ack_id = e.value("ack_id", "");
  ASSERT_FALSE(ack_id.empty());
  EXPECT_EQ(AckReq(ack_id, "ack"), (Json{{"ok", true}}));
  Json again = AckReq(ack_id, "ack");
  EXPECT_EQ(Code(again), "no_message");
  EXPECT_EQ(Code(AckReq("nonsense", "nak")), "no_message");
  EXPECT_EQ(Pull("alpha", 300ms), (Json{{"ok", true}}));
}

// What a pull hands out and what an ack, a nak and a progress do with it,
// in real time: JetStream's ack waits run on the server's clock, so the
// wait here is short, and a redelivery is waited for, generously.
TEST_P(DaemonOpsTest, DeliverySemantics) {
  RestartDaemon(2s);
  auto held = Open("alpha");
  Publish("seats.local.alpha.inbox", "m", "m-1");
  auto deliveredOf = [](const Json& a) {
    return a["events"].empty() ? 0 : a["events"][0].value("delivered", 0);
  };
  auto ackIdOf = [](const Json& a) {
    return a["events"].empty() ? std::string()
                               : a["events"][0].value("ack_id", "");
  };
  // Not acknowledged within its wait: it comes again, counted.
  Json first = Pull("alpha");
  EXPECT_EQ(deliveredOf(first), 1);
  EXPECT_EQ(Pull("alpha", 1ms), (Json{{"ok", true}}));  // out
  Json second = Pull("alpha", 60s);
  EXPECT_EQ(deliveredOf(second), 2);
  EXPECT_EQ(Code(AckReq(ackIdOf(first), "ack")), "no_message");
  // nak: at once again.
  EXPECT_TRUE(AckReq(ackIdOf(second), "nak").value("ok", false));
  Json third = Pull("alpha");
  EXPECT_EQ(deliveredOf(third), 3);
  EXPECT_TRUE(AckReq(ackIdOf(third), "ack").value("ok", false));

  // progress keeps it out past its wait; acknowledged, neither comes again.
  Publish("seats.local.alpha.inbox", "p", "m-p");
  Json out = Pull("alpha");
  ASSERT_EQ(deliveredOf(out), 1);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(AckReq(ackIdOf(out), "progress").value("ok", false));
    EXPECT_EQ(Pull("alpha", 800ms), (Json{{"ok", true}})) << i;
  }
  EXPECT_TRUE(AckReq(ackIdOf(out), "ack").value("ok", false));
  EXPECT_EQ(Pull("alpha", 2500ms), (Json{{"ok", true}}));

  // Counts and settlements survive a restart; ack ids do not, and what
  // was out comes again. (Published after a restart: a JetStream pull
  // request may outlive the pull that ended just before by a moment, and a
  // message handed to it as the daemon stops counts as delivered.)
  RestartDaemon(2s);
  held = Open("alpha");
  Publish("seats.local.alpha.inbox", "n", "m-2");
  Json p = Pull("alpha");
  ASSERT_EQ(p["events"].size(), 1u) << p.dump();
  EXPECT_EQ(p["events"][0]["seq"], 3);
  EXPECT_EQ(deliveredOf(p), 1);
  RestartDaemon(2s);
  held = Open("alpha");
  EXPECT_EQ(Code(AckReq(ackIdOf(p), "ack")), "no_message");
  Json again = Pull("alpha", 60s);
  ASSERT_EQ(again["events"].size(), 1u) << again.dump();
  EXPECT_EQ(again["events"][0]["seq"], 3);
  if (GetParam() == "Nats") {
    // Under load nats-server 2.9.10 now and then hands this redelivery out
    // as a first delivery: "delivered" is 1 in its own ack subject
    // ($JS.ACK.<stream>.<consumer>.1.3.<dseq>...). When its delivery loop
    // takes a message off the redelivery queue and then finds no pull
    // request left to give it to (one expired in between), it puts it back
    // as if it were new, by stepping its next stream sequence back one: the
    // redelivery is dropped (counted all the same: num_redelivered has it,
    // and it comes next with its count up by two) and the stream's last
    // message goes out again counted 1 -- here the same message. Seen in
    // about 3 runs of 100, 12 at once on a busy machine; the store's
    // contract test of counts across a reopen meets it too.
    EXPECT_GE(deliveredOf(again), 1);
  } else {
    EXPECT_EQ(deliveredOf(again), 2);
  }
}

TEST_P(DaemonOpsTest, BatchAnswersSeveralAndSeatsStayApart) {
  auto a = Open("alpha");
  auto b = Open("beta");
  for (int i = 0; i < 3; i++) {
    Publish("seats.local.alpha.inbox", "a" + std::to_string(i));
  }
  Publish("seats.local.beta.inbox", "b0");
  Publish("seats.other.beta.inbox", "another env");
  // JetStream's answer may carry what reached the daemon within one short
  // fetch, fewer than were stored: pull until all three came. The embedded
  // store answers all at once.
  Json events = Json::array();
  size_t first_answer = 0;
  for (int i = 0; i < 20 && events.size() < 3; i++) {
    Json pa = Pull("alpha", 1s, 10);
    if (i == 0) first_answer = pa["events"].size();
    for (const auto& e : pa["events"]) events.push_back(e);
  }
  ASSERT_EQ(events.size(), 3u);
  if (GetParam() == "Sqlite") {
    EXPECT_EQ(first_answer, 3u);
  }
  for (const auto& e : events) {
    EXPECT_EQ(e["subject"], "seats.local.alpha.inbox");
  }
  Json pb = Pull("beta", 1s, 10);
  ASSERT_EQ(pb["events"].size(), 1u);
  EXPECT_EQ(pb["events"][0]["data"], dc::wire::Base64Encode("b0"));
}

// A pull waiting when its seat's session ends stops waiting, so that it
// takes no message for a session that is gone.
TEST_P(DaemonOpsTest, PullEndsWithItsSession) {
  auto held = Open("alpha");
  Conn pull(socket_);
  pull.Send(R"({"op":"pull","pull":{"seat":"alpha","wait_ns":60000000000}})");
  ASSERT_TRUE(Eventually([&] { return server_->Waiting() == 1; }));
  held->Close();
  Json a = pull.Read();
  EXPECT_EQ(Code(a), "no_seat") << a.dump();
  // The message published now waits for the next session.
  Publish("seats.local.alpha.inbox", "later");
  auto next = Open("alpha");
  Json p = Pull("alpha");
  ASSERT_EQ(p["events"].size(), 1u);
  EXPECT_EQ(p["events"][0]["delivered"], 1);
}

// A puller that hangs up mid-wait takes nothing with it: the message
// published after comes to the next pull as its first delivery.
TEST_P(DaemonOpsTest, PullEndsWhenThePullerHangsUp) {
  auto held = Open("alpha");
  {
    Conn pull(socket_);
    pull.Send(R"({"op":"pull","pull":{"seat":"alpha","wait_ns":60000000000}})");
    ASSERT_TRUE(Eventually([&] { return server_->Waiting() == 1; }));
  }
  ASSERT_TRUE(Eventually([&] { return server_->Waiting() == 0; }));
  Publish("seats.local.alpha.inbox", "later");
  Json p = Pull("alpha");
  ASSERT_EQ(p["events"].size(), 1u);
  EXPECT_EQ(p["events"][0]["delivered"], 1);
}

// Many clients at once: every message published is delivered, and no
// settled message comes again.
TEST_P(DaemonOpsTest, ManyClientsAtOnce) {
  RestartDaemon(5min);
  constexpr int kSeats = 5;
  constexpr int kClients = 50;
  constexpr int kPerClient = 20;
  std::vector<std::unique_ptr<Conn>> sessions;
  for (int s = 0; s < kSeats; s++)
    sessions.push_back(Open("seat" + std::to_string(s)));
  dc::Client client = dc::New(socket_);

  std::mutex mu;
  std::set<std::string> published, received;
  std::vector<std::string> errors;
  auto fail = [&](std::string what) {
    std::lock_guard l(mu);
    errors.push_back(std::move(what));
  };
  auto take = [&](const std::string& seat, Duration wait) {
    auto ev = client.Pull(Context(), seat, wait);
    if (!ev) {
      fail("pull: " + ev.error().message());
      return false;
    }
    if (!*ev) return false;
    std::string id = (*ev)->MsgID();
    {
      std::lock_guard l(mu);
      if (!received.insert(id).second)
        errors.push_back("delivered twice: " + id);
    }
    if (Error e = client.Ack(Context(), (*ev)->AckID, "ack"); e) {
      fail("ack: " + e.message());
    }
    return true;
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; c++) {
    threads.emplace_back([&, c] {
      std::string seat = "seat" + std::to_string(c % kSeats);
      for (int n = 0; n < kPerClient; n++) {
        std::string id = Sprintf("c%d-%d", c, n);
        dc::PublishRequest p;
        p.Subject = "seats.local." + seat + ".inbox";
        p.Data = id;
        p.Header = {{"Nats-Msg-Id", {id}}};
        p.Persist = true;
        auto r = client.Publish(Context(), p);
        if (!r) {
          fail("publish: " + r.error().message());
          return;
        }
        {
          std::lock_guard l(mu);
          published.insert(id);
        }
        take(seat, 20ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Drain what is left.
  for (int s = 0; s < kSeats; s++) {
    while (take("seat" + std::to_string(s), 200ms)) {
    }
  }
  EXPECT_TRUE(errors.empty())
      << errors.size()
      << " errors, first: " << (errors.empty() ? "" : errors[0]);
  EXPECT_EQ(published.size(), size_t(kClients * kPerClient));
  EXPECT_EQ(received, published);
}

INSTANTIATE_TEST_SUITE_P(Stores, DaemonOpsTest,
                         ::testing::ValuesIn(BackendNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace truvel::daemon
