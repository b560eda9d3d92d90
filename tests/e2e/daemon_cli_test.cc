// The real `truvel` binary: the daemon as a process (killed with SIGKILL in
// the middle of a stream of publishes, then restarted), and the client
// commands as a user runs them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "daemonclient/client.h"
#include "daemonclient/wire.h"
#include "kit/publishers.h"
#include "kit/stack_fixture.h"

using namespace std::chrono_literals;

namespace {

namespace dc = truvel::daemonclient;
using dc::Json;
using truvel::Context;
using truvel::Duration;
using truvel::SteadyClock;
using truvel::testkit::ReadStream;

template <class F>
bool Eventually(F pred, Duration limit = std::chrono::seconds(30)) {
  return truvel::testkit::Eventually(pred, limit);
}

class TruvelDaemonTest : public truvel::testkit::StackTest {
 protected:
  // A client command against our daemon, started.
  std::unique_ptr<truvel::testkit::Process> Run(
      const std::vector<std::string>& args) {
    return StartCli("truvel", args);
  }
};

dc::PublishRequest Inbox(const std::string& id) {
  return truvel::testkit::InboxRequest("alpha", id, "payload of " + id);
}

TEST_F(TruvelDaemonTest, KillNineLosesNothingAnswered) {
  StartDaemon();
  // Before the crash: some messages settled, some out unacknowledged.
  auto session = client.OpenSession(Context(), {"seat", "", "", 0, "alpha"});
  ASSERT_TRUE(session) << session.error().message();
  std::set<std::string> settled, unsettled;
  for (int i = 0; i < 6; i++) {
    ASSERT_TRUE(client.Publish(Context(), Inbox("pre-" + std::to_string(i))));
  }
  for (int i = 0; i < 4; i++) {
    auto ev = client.Pull(Context(), "alpha", 10s);
    ASSERT_TRUE(ev && *ev);
    if (i % 2 == 0) {
      ASSERT_FALSE(client.Ack(Context(), (*ev)->AckID, "ack"));
      settled.insert((*ev)->MsgID());
    } else {
      unsettled.insert((*ev)->MsgID());
    }
  }
  unsettled.insert({"pre-4", "pre-5"});

  // A stream of publishes from several clients; the daemon dies in the
  // middle of it.
  truvel::testkit::Publishers pubs(client, "alpha", 8);
  ASSERT_TRUE(Eventually([&] { return pubs.oks() >= 200; }, 60s));
  daemon->Signal(SIGKILL);
  EXPECT_EQ(daemon->Wait(), 128 + SIGKILL);
  pubs.Stop();
  const auto& answered = pubs.answered();  // id -> seq the daemon gave
  const auto& tried = pubs.tried();
  EXPECT_FALSE(session.value()->Close());

  StartDaemon();
  // Every answered publish is stored, once, at the sequence it was given.
  auto r = ReadStream(sock, "seats.local.alpha.inbox");
  ASSERT_TRUE(r) << r.error().message();
  std::map<std::string, int> copies;
  std::map<std::string, uint64_t> seq_of;
  for (const auto& ev : *r) {
    copies[ev.msg_id]++;
    seq_of[ev.msg_id] = ev.seq;
  }
  for (const auto& [id, seq] : answered) {
    EXPECT_EQ(copies[id], 1) << id;
    EXPECT_EQ(seq_of[id], seq) << id;
  }
  for (const auto& [id, n] : copies) EXPECT_EQ(n, 1) << id;
  // Sending again what was never answered stores each at most once.
  for (const auto& id : tried) {
    if (!answered.count(id)) {
      auto again = client.Publish(Context(), Inbox(id));
      ASSERT_TRUE(again) << again.error().message();
    }
  }
  r = ReadStream(sock, "seats.local.alpha.inbox");
  ASSERT_TRUE(r) << r.error().message();
  copies.clear();
  for (const auto& ev : *r) copies[ev.msg_id]++;
  for (const auto& id : tried) EXPECT_EQ(copies[id], 1) << id;

  // Every unsettled inbox message comes again; the settled ones do not.
  auto again = client.OpenSession(Context(), {"seat", "", "", 0, "alpha"});
  ASSERT_TRUE(again) << again.error().message();
  std::set<std::string> delivered;
  std::map<std::string, uint64_t> count_of;
  for (;;) {
    auto ev = client.Pull(Context(), "alpha", 500ms);
    ASSERT_TRUE(ev) << ev.error().message();
    if (!*ev) break;
    EXPECT_TRUE(delivered.insert((*ev)->MsgID()).second) << (*ev)->MsgID();
    count_of[(*ev)->MsgID()] = (*ev)->Delivered;
    ASSERT_FALSE(client.Ack(Context(), (*ev)->AckID, "ack"));
  }
  for (const auto& id : settled) EXPECT_EQ(delivered.count(id), 0u) << id;
  for (const auto& id : unsettled) EXPECT_EQ(delivered.count(id), 1u) << id;
  for (const auto& [id, seq] : answered)
    EXPECT_EQ(delivered.count(id), 1u) << id;
  // Those that were out before the crash count their earlier delivery.
  EXPECT_EQ(count_of["pre-1"], 2u);
  EXPECT_EQ(count_of["pre-4"], 1u);
  EXPECT_FALSE(again.value()->Close());

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
  struct stat st;
  EXPECT_NE(lstat(sock.c_str(), &st), 0) << "socket removed at exit";
}

TEST_F(TruvelDaemonTest, SendWaitsForAnAnswerAndEventsListsIt) {
  StartDaemon();
  // No runtime: the message is stored, no answer comes.
  auto start = SteadyClock::now();
  auto send = Run({"send", "alpha", "--wait", "5s", "hello"});
  EXPECT_EQ(send->Wait(), 1) << send->Err();
  Duration took = SteadyClock::now() - start;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 30s);
  // Standard output is for the answer alone; the rest is said on stderr:
  // that nothing ever served the seat, the id, and that no session is open.
  EXPECT_EQ(send->Out(), "");
  std::string err = send->Err();
  size_t at = err.find("\nmessage ");
  ASSERT_NE(at, std::string::npos) << err;
  std::string id = err.substr(at + 9, 32);
  EXPECT_TRUE(
      err.starts_with("truvel: warning: nothing has served seat "
                      "\"alpha\" in env \"local\""))
      << err;
  EXPECT_TRUE(err.ends_with("\nmessage " + id +
                            "\ntruvel: seat \"alpha\" did not answer message " +
                            id +
                            " within 5s; no session of seat \"alpha\" is "
                            "open: is truvel-runtime running it?\n"))
      << err;

  auto events = Run({"events"});
  EXPECT_EQ(events->Wait(), 0) << events->Err();
  std::string out = events->Out();
  EXPECT_NE(out.find(" seats.local.alpha.inbox " + id + " "), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("seat":"alpha","text":"hello"})"), std::string::npos)
      << out;
  EXPECT_TRUE(out.starts_with("1 ")) << out;

  // An answer that comes: done prints its text and ends 0, blocked ends 3.
  struct Case {
    std::string kind;
    int status;
  } cases[] = {{"done", 0}, {"blocked", 3}};
  // Answers come from the seat: through its session's socket.
  auto session = client.OpenSession(Context(), {"seat", "", "", 0, "alpha"});
  ASSERT_TRUE(session) << session.error().message();
  dc::Client seat = dc::New((*session)->Info.Socket);
  for (const auto& c : cases) {
    std::string mid = "m-" + c.kind;
    auto s = Run({"send", "alpha", "--msg-id", mid, "--wait", "60s", "are",
                  "you", "there"});
    ASSERT_TRUE(Eventually([&] {
      for (const auto& ev : Read("seats.local.alpha.inbox")) {
        if (ev.msg_id == mid) return true;
      }
      return false;
    }));
    dc::PublishRequest ans;
    ans.Subject = "seats.local.alpha." + c.kind;
    ans.Data = dc::wire::Dump(Json{{"tenant", "t"},
                                   {"env", "local"},
                                   {"seat", "alpha"},
                                   {"text", "yes, " + c.kind},
                                   {"in_reply_to", mid}});
    ans.Header = {{"Nats-Msg-Id", {mid + "." + c.kind}}};
    ans.Persist = true;
    ASSERT_TRUE(seat.Publish(Context(), ans));
    EXPECT_EQ(s->Wait(), c.status) << s->Err();
    EXPECT_EQ(s->Out(), "yes, " + c.kind + "\n");
    EXPECT_EQ(s->Err(), "message " + mid + "\n");
  }
  // The same id again, its answer long stored: printed at once, and with
  // --json as one object that a script can read whole.
  auto again = Run({"send", "alpha", "--msg-id", "m-done", "--wait", "60s",
                    "--json", "are", "you", "there"});
  EXPECT_EQ(again->Wait(), 0) << again->Err();
  auto one = dc::wire::Parse(again->Out());
  ASSERT_TRUE(one) << again->Out();
  EXPECT_EQ((*one)["id"], "m-done");
  EXPECT_EQ((*one)["kind"], "done");
  EXPECT_EQ((*one)["text"], "yes, done");
  EXPECT_TRUE((*one)["seq"].is_number()) << again->Out();
  // A seat with a session open that does not answer: said so.
  auto late = Run({"send", "alpha", "--wait", "1s", "anyone"});
  EXPECT_EQ(late->Wait(), 1);
  EXPECT_NE(late->Err().find("; the seat has a session open, so its turns "
                             "are failing or still running"),
            std::string::npos)
      << late->Err();

  auto status = Run({"status", "--json"});
  EXPECT_EQ(status->Wait(), 0) << status->Err();
  auto st = dc::wire::Parse(status->Out());
  ASSERT_TRUE(st) << status->Out();
  EXPECT_EQ((*st)["network"], "embedded");
  EXPECT_EQ((*st)["env"], "local");
  auto plain = Run({"status"});
  EXPECT_EQ(plain->Wait(), 0) << plain->Err();
  EXPECT_NE(plain->Out().find("\nstore:    embedded\n"), std::string::npos)
      << plain->Out();
}

// Following the stream outlives a restart of the daemon: it says so on
// standard error, reconnects, and goes on after the last message printed.
TEST_F(TruvelDaemonTest, EventsFollowGoesOnAcrossARestart) {
  StartDaemon();
  ASSERT_TRUE(client.Publish(Context(), Inbox("before")));
  auto follow = Run({"events", "--follow"});
  ASSERT_TRUE(Eventually(
      [&] { return follow->Out().find(" before ") != std::string::npos; }));
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(), 0);
  ASSERT_TRUE(Eventually([&] {
    return follow->Err().find("trying again in") != std::string::npos;
  }));
  StartDaemon();
  ASSERT_TRUE(client.Publish(Context(), Inbox("after")));
  ASSERT_TRUE(Eventually([&] {
    return follow->Out().find(" after ") != std::string::npos;
  })) << follow->Out()
      << follow->Err();
  follow->Signal(SIGINT);
  EXPECT_EQ(follow->Wait(), 0) << follow->Err();
  std::string out = follow->Out();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_TRUE(out.starts_with("1 ")) << out;
  EXPECT_NE(out.find("\n2 "), std::string::npos) << out;
}

TEST_F(TruvelDaemonTest, UsageAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_prefix;
  } cases[] = {
      {{}, 2, "truvel: a command is required\n\n"},
      {{"frob"}, 2, "truvel: unknown command \"frob\"\n\n"},
      {{"send"}, 2, "truvel: send: a seat is required\n\n"},
      {{"send", "alpha"}, 2, "truvel: send: a message text is required\n\n"},
      {{"status", "--bogus"},
       2,
       "truvel: flag provided but not defined: -bogus\nrun `truvel status "
       "-h` for its flags\n"},
      // The error once, what a duration wants, and where the flags are.
      {{"send", "--wait", "10", "echo", "hi"},
       2,
       "truvel: invalid value \"10\" for flag -wait: a duration needs a "
       "unit, such as 30s, 5m or 1h30m\nrun `truvel send -h` for its "
       "flags\n"},
      {{"status"}, 1, "truvel: no daemon answers at "},
      {{"events"}, 1, "truvel: no daemon answers at "},
  };
  for (const auto& c : cases) {
    auto p = Run(c.args);
    EXPECT_EQ(p->Wait(), c.status) << testing::PrintToString(c.args);
    EXPECT_TRUE(p->Err().starts_with(c.err_prefix))
        << testing::PrintToString(c.args) << ": " << p->Err();
  }
  for (const char* cmd : {"version", "--version"}) {
    auto v = Run({cmd});
    EXPECT_EQ(v->Wait(), 0);
    EXPECT_TRUE(v->Out().starts_with("truvel v")) << v->Out();
  }
  auto help = Run({"help"});
  EXPECT_EQ(help->Wait(), 0);
  EXPECT_NE(help->Out().find("truvel daemon [--socket PATH]"),
            std::string::npos);
}

}  // namespace

namespace {

// The example seat as it is shipped serves a message end to end.
TEST_F(TruvelDaemonTest, TheExampleSeatRunsAsShipped) {
  std::ifstream f(std::string(TRUVEL_SOURCE_DIR) + "/examples/seats/echo.yaml");
  std::stringstream yaml;
  yaml << f.rdbuf();
  ASSERT_FALSE(yaml.str().empty());
  StartDaemon();
  WriteSeat("echo", yaml.str());
  StartRuntime();
  ASSERT_TRUE(Eventually([&] { return OpenSeats().count("echo") == 1; }))
      << RuntimeLog();
  std::string out;
  EXPECT_EQ(Send({"--wait", "60s", "echo", "hello", "there"}, &out), 0)
      << RuntimeLog();
  EXPECT_EQ(out, "echo from echo: hello there\n");
  EXPECT_EQ(StopRuntime(), 0);
}

TEST_F(TruvelDaemonTest, OneDaemonPerSocketAndPerDataFolder) {
  StartDaemon();
  auto same_data = Run(
      {"daemon", "--socket", dir + "/run/other.sock", "--data", dir + "/data"});
  EXPECT_EQ(same_data->Wait(), 1);
  EXPECT_EQ(same_data->Err(), "truvel: " + dir +
                                  "/data: another truvel daemon uses this "
                                  "data folder\n");
  auto same_socket =
      Run({"daemon", "--socket", sock, "--data", dir + "/data2"});
  EXPECT_EQ(same_socket->Wait(), 1);
  EXPECT_EQ(same_socket->Err(),
            "truvel: " + sock + ": a daemon is already answering there\n");
  // The first one is unharmed.
  EXPECT_TRUE(client.Status(Context()));
}

}  // namespace
