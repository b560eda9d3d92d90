// The client commands run in this process against a daemon in this process.
#include "daemon/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "daemon/call.h"
#include "daemon/server.h"
#include "daemonclient/client.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

namespace dc = daemonclient;
using dc::Json;

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvc.XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/d.sock";
    SqliteOptions so;
    so.path = dir_ + "/truvel.db";
    auto m = OpenSqliteMessageStore(so);
    ASSERT_TRUE(m);
    store_ = std::move(*m);
    ServerOptions o;
    o.socket_path = socket_;
    o.env = "prod";
    o.tenant = "acme";
    server_ = std::make_unique<Server>(o, store_.get(), nullptr);
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    server_->Stop();
    std::filesystem::remove_all(dir_);
  }

  struct Ran {
    int status;
    std::string out, err;
  };
  Ran Cmd(std::vector<std::string> args) {
    StringWriter out, err;
    args.insert(args.begin() + 1, {"--socket", socket_});
    int st = daemon::Run(args, CommandEnv{&out, &err, Context()});
    return Ran{st, out.str(), err.str()};
  }

  std::vector<dc::Event> Stored(const std::string& filter) {
    auto r = Call(
        Context(), socket_,
        Json{{"op", "stream_read"}, {"stream_read", {{"subject", filter}}}},
        10s);
    EXPECT_TRUE(r);
    dc::Response resp;
    if (r) {
      EXPECT_FALSE(dc::FromJson(*r, resp));
    }
    return resp.Events;
  }

  void Answer(const std::string& kind, const std::string& reply_to,
              const std::string& text) {
    dc::PublishRequest p;
    p.Subject = "seats.prod.alpha." + kind;
    // Written as another program may write it: spaced, with its own escapes.
    p.Data = Json{{"tenant", "acme"},
                  {"env", "prod"},
                  {"seat", "alpha"},
                  {"text", text},
                  {"in_reply_to", reply_to}}
                 .dump(1);
    p.Persist = true;
    ASSERT_TRUE(dc::New(socket_).Publish(Context(), p));
  }

  std::string dir_, socket_;
  std::unique_ptr<MessageStore> store_;
  std::unique_ptr<Server> server_;
};

TEST_F(CommandsTest, SendBuildsTheInboxMessage) {
  Ran r = Cmd({"send", "alpha", "--thread", "t1", "--resume", "r1", "--env-id",
               "e1", "--url", "https://x/<1>", "--msg-id", "m-1", "hello",
               "there"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "m-1\n");
  auto stored = Stored(">");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Subject, "seats.prod.alpha.inbox");
  EXPECT_EQ(stored[0].MsgID(), "m-1");
  EXPECT_EQ(
      stored[0].Data,
      R"({"tenant":"acme","env":"prod","seat":"alpha","envId":"e1",)"
      R"("threadId":"t1","url":"https://x/\u003c1\u003e","text":"hello there",)"
      R"("resumeId":"r1"})");

  r = Cmd({"send", "beta", "--env", "dev", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 33u);
  stored = Stored("seats.dev.beta.inbox");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Data,
            R"({"tenant":"acme","env":"dev","seat":"beta","text":"x"})");
}

TEST_F(CommandsTest, SendWaitsForTheAnswer) {
  struct Case {
    std::string kind;  // "" for no answer
    bool json;
    int status;
    std::string out;
  } cases[] = {
      {"done", false, 0, "m-done\nall done\n"},
      {"blocked", false, 3, "m-blocked\nnot allowed\n"},
      {"done", true, 0,
       "m-done-json\n"
       "{\n \"tenant\": \"acme\",\n \"env\": \"prod\",\n \"seat\": "
       "\"alpha\",\n \"text\": \"all done\",\n \"in_reply_to\": "
       "\"m-done-json\"\n}\n"},
  };
  for (const auto& c : cases) {
    std::string id = "m-" + c.kind + (c.json ? "-json" : "");
    std::thread answerer([&] {
      // The answer comes once the message is there.
      for (;;) {
        bool seen = false;
        for (const auto& e : Stored("seats.prod.alpha.inbox")) {
          if (e.MsgID() == id) seen = true;
        }
        if (seen) break;
        Sleep(Context(), 5ms);
      }
      // Another message's answer first: it is not ours.
      Answer("done", "someone-else", "not this");
      Answer(c.kind, id, c.kind == "done" ? "all done" : "not allowed");
    });
    std::vector<std::string> args{"send", "alpha",  "--msg-id",
                                  id,     "--wait", "60s"};
    if (c.json) args.push_back("--json");
    args.push_back("hi");
    Ran r = Cmd(args);
    answerer.join();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  Ran r = Cmd({"send", "alpha", "--msg-id", "m-none", "--wait", "300ms", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "m-none\n");
  EXPECT_EQ(
      r.err,
      "truvel: seat \"alpha\" did not answer message m-none within 300ms\n");
}

TEST_F(CommandsTest, EventsAndStatus) {
  ASSERT_EQ(Cmd({"send", "alpha", "--msg-id", "m-1", "one"}).status, 0);
  Answer("done", "m-1", "line\nbreak");
  Ran r = Cmd({"events"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = std::count(r.out.begin(), r.out.end(), '\n');
  EXPECT_EQ(lines, 2) << r.out;
  EXPECT_TRUE(r.out.starts_with("1 ")) << r.out;
  EXPECT_NE(r.out.find(" seats.prod.alpha.inbox m-1 {\"tenant\""),
            std::string::npos);
  EXPECT_NE(r.out.find("\n2 "), std::string::npos);
  EXPECT_NE(r.out.find(" seats.prod.alpha.done SEATS.2 "), std::string::npos)
      << r.out;

  r = Cmd({"events", "--subject", "seats.*.alpha.done", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = dc::wire::Parse(r.out.substr(0, r.out.find('\n')));
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["seq"], 2);
  r = Cmd({"events", "--after", "2"});
  EXPECT_EQ(r.out, "");

  r = Cmd({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("network:  embedded\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("env:      prod\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no open seat sessions"), std::string::npos) << r.out;
  auto session =
      dc::New(socket_).OpenSession(Context(), {"seat", "", "", 0, "alpha"});
  ASSERT_TRUE(session);
  r = Cmd({"status"});
  EXPECT_NE(r.out.find("SEAT   SESSION"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nalpha  ss_"), std::string::npos) << r.out;
  r = Cmd({"status", "--json"});
  auto st = dc::wire::Parse(r.out);
  ASSERT_TRUE(st) << r.out;
  EXPECT_EQ((*st)["sessions"][0]["seat"], "alpha");
  (*session)->Close();
}

TEST_F(CommandsTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"send", "Alpha", "x"},
       "truvel: send: invalid seat \"Alpha\" (want 1 to 32 lower-case letters, "
       "digits and inner dashes)"},
      {{"send", "alpha", "  "}, "truvel: send: a message text is required"},
      {{"send", "alpha", "--env", "a.b", "x"},
       "truvel: send: env \"a.b\": want a name without dots, spaces or "
       "wildcards"},
      {{"events", "extra"}, "truvel: events: unexpected argument \"extra\""},
      {{"events", "--after", "-1"}, "truvel: events: after -1: want 0 or more"},
      {{"daemon", "--ack-wait", "0s"},
       "truvel: ack wait 0s: want a positive duration"},
      {{"daemon", "--log-level", "loud"},
       "truvel: log level \"loud\": want debug, info, warn or error"},
  };
  for (const auto& c : cases) {
    Ran r = Cmd(c.args);
    EXPECT_EQ(r.status, 2) << c.first_line;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_NE(r.err.find("\n\ntruvel: the local daemon"), std::string::npos);
  }
  Ran r = Cmd({"status", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Usage of truvel status:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace truvel::daemon
