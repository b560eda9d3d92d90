// The client commands run in this process against a daemon in this process.
#include "daemon/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "daemon/server.h"
#include "daemonclient/client.h"
#include "kit/fake_daemon.h"
#include "version/version.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

namespace dc = daemonclient;
using dc::Json;

// Each test gets its own temporary folder, socket, store and running server. Cmd runs a command
// against that server, while Stored and Answer go through the client library directly, so a test
// checks what is stored apart from what the command printed. The store starts empty, which is why
// expected outputs can name exact sequence numbers.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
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
    // A send without --env ends up on subjects under seats.prod, and its message carries tenant
    // acme: the expected texts below rest on these two values.
    o.env = "prod";
    o.tenant = "acme";
    server_ = std::make_unique<Server>(o, store_.get(), nullptr);
    // An Error converts to true when something failed, so false means the server is up.
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    // The socket and the database lie inside dir_, so the server is stopped before the folder
    // goes.
    server_->Stop();
    std::filesystem::remove_all(dir_);
  }

  struct Ran {
    int status;
    std::string out, err;
  };
  // The first argument must be the command name, since the socket flag goes in right behind it:
  // {"send", "alpha", "hi"} runs as send --socket <path> alpha hi. An empty list is not allowed.
  Ran Cmd(std::vector<std::string> args) {
    StringWriter out, err;
    args.insert(args.begin() + 1, {"--socket", socket_});
    int st = daemon::Run(args, CommandEnv{&out, &err, Context()});
    return Ran{st, out.str(), err.str()};
  }

  // A failed read is reported here and gives an empty list, so callers assert the size before they
  // index into it.
  std::vector<dc::Event> Stored(const std::string& filter) {
    auto r = dc::New(socket_).StreamRead(
        Context(), dc::StreamReadRequest{.Subject = filter});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<dc::Event>{};
  }

  // An answer as the seat publishes it: on its session's socket, when one
  // is given.
  void Answer(const std::string& kind, const std::string& reply_to,
              const std::string& text, const std::string& socket = "") {
    // The kind is the last part of the subject, as in seats.prod.alpha.done, while in_reply_to
    // names the message being answered. Seat and env are fixed, so this only answers for alpha in
    // prod.
    dc::PublishRequest p;
    p.Subject = "seats.prod.alpha." + kind;
    // Written as another program may write it: spaced, with its own escapes.
    p.Data = Json{{"tenant", "acme"},
                  {"env", "prod"},
                  {"seat", "alpha"},
                  {"text", text},
                  {"in_reply_to", reply_to}}
                 .dump(1);
    // A persisted answer takes a sequence number in the stream like any message, and the numbers
    // expected in the tests count it.
    p.Persist = true;
    // The socket used is what tells the seat's own answer from one published by the user: subject
    // and data can be the same in both.
    auto r = dc::New(socket.empty() ? socket_ : socket).Publish(Context(), p);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::string dir_, socket_;
  // Declared before server_, which holds a bare pointer to it: members are destroyed in reverse
  // order, so the server goes first.
  std::unique_ptr<MessageStore> store_;
  std::unique_ptr<Server> server_;
};

TEST_F(CommandsTest, SendBuildsTheInboxMessage) {
  // Flags are given after the seat, and the words left over are joined with one space into the
  // text "hello there".
  Ran r = Cmd({"send", "alpha", "--thread", "t1", "--resume", "r1", "--env-id",
               "e1", "--url", "https://x/<1>", "--msg-id", "m-1", "hello",
               "there"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "m-1\n");
  auto stored = Stored(">");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Subject, "seats.prod.alpha.inbox");
  EXPECT_EQ(stored[0].MsgID(), "m-1");
  // Compared as text and not as parsed JSON, so the order of the fields and the escaping of < and
  // > count too.
  EXPECT_EQ(
      stored[0].Data,
      R"({"tenant":"acme","env":"prod","seat":"alpha","envId":"e1",)"
      R"("threadId":"t1","url":"https://x/\u003c1\u003e","text":"hello there",)"
      R"("resumeId":"r1"})");

  r = Cmd({"send", "beta", "--env", "dev", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  // No --msg-id was given, so send made one: 32 characters and the newline.
  EXPECT_EQ(r.out.size(), 33u);
  stored = Stored("seats.dev.beta.inbox");
  ASSERT_EQ(stored.size(), 1u);
  // Flags that were not given leave their fields out altogether; they do not appear as empty
  // strings.
  EXPECT_EQ(stored[0].Data,
            R"({"tenant":"acme","env":"dev","seat":"beta","text":"x"})");
}

TEST_F(CommandsTest, SendWaitsForTheAnswer) {
  struct Case {
    std::string kind;  // "" for no answer
    bool json;
    // A done answer exits with 0 and a blocked one with 3; the run without any answer at the end
    // of the test exits with 1.
    int status;
    // The seq of 9 in the last case follows from the order of publishing: each case stores its
    // message and then three answers, so the messages take 1, 5 and 9. Adding a case or an answer
    // before it shifts the number.
    std::string out;
  } cases[] = {
      {"done", false, 0, "all done\n"},
      {"blocked", false, 3, "not allowed\n"},
      // One object: the message's id and seq, then the answer's fields.
      {"done", true, 0,
       R"({"id":"m-done-json","seq":9,"kind":"done","tenant":"acme",)"
       R"("env":"prod","seat":"alpha","text":"all done",)"
       R"("in_reply_to":"m-done-json"})"
       "\n"},
  };
  auto session =
      dc::New(socket_).OpenSession(Context(), {"seat", "", "", 0, "alpha"});
  ASSERT_TRUE(session) << session.error().message();
  std::string seat_socket = (*session)->Info.Socket;
  // Kept across the cases so that each reads on from the last inbox message seen: after the first
  // case it is 1, and the next inbox message is 5.
  uint64_t after = 0;
  for (const auto& c : cases) {
    std::string id = "m-" + c.kind + (c.json ? "-json" : "");
    // Cmd blocks until an answer comes, so the answers need a thread of their own. It captures by
    // reference, so it must be joined before c and id go out of scope; the join also makes its
    // last write to after visible to the next case's thread.
    std::thread answerer([&] {
      // The answer comes once the message is there.
      for (bool seen = false; !seen;) {
        // A read may come back without the wanted message; the loop then reads again from the last
        // sequence seen.
        auto got = dc::New(socket_).StreamRead(
            Context(),
            dc::StreamReadRequest{.Subject = "seats.prod.alpha.inbox",
                                  .After = after,
                                  .Wait = 30s});
        // Inside the lambda a failed assertion only ends this thread's work, not the test.
        ASSERT_TRUE(got) << got.error().message();
        for (const auto& e : *got) {
          after = e.Seq;
          if (e.MsgID() == id) seen = true;
        }
      }
      // Another message's answer first: it is not ours.
      Answer("done", "someone-else", "not this", seat_socket);
      // One in the seat's name from someone else (the user's socket).
      Answer("done", id, "forged");
      // The right answer comes last on purpose. Had send taken either earlier one, it would print
      // "not this" or "forged", and in the blocked case also exit with 0 instead of 3.
      Answer(c.kind, id, c.kind == "done" ? "all done" : "not allowed",
             seat_socket);
    });
    std::vector<std::string> args{"send", "alpha",  "--msg-id",
                                  id,     "--wait", "60s"};
    if (c.json) args.push_back("--json");
    args.push_back("hi");
    Ran r = Cmd(args);
    answerer.join();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Without --json the id goes to standard error, so that standard output holds nothing but the
    // answer.
    EXPECT_EQ(r.err, c.json ? "" : "message " + id + "\n");
  }
  // Closed before the last run, because the message expected there says that no session of the
  // seat is open.
  EXPECT_FALSE((*session)->Close());
  Ran r = Cmd({"send", "alpha", "--msg-id", "m-none", "--wait", "300ms", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the end is compared, so other lines printed ahead of these do not matter.
  EXPECT_TRUE(r.err.ends_with(
      "message m-none\n"
      "truvel: seat \"alpha\" did not answer message m-none within 300ms; "
      "no session of seat \"alpha\" is open: is truvel-runtime running "
      "it?\n"))
      << r.err;
}

// A message id given again after its answer was stored (a copy outside the
// duplicate window, which the runtime only acknowledges): send prints the
// stored answer at once rather than waiting for one that never comes.
TEST_F(CommandsTest, SendAgainPrintsTheStoredAnswer) {
  auto session =
      dc::New(socket_).OpenSession(Context(), {"seat", "", "", 0, "alpha"});
  ASSERT_TRUE(session) << session.error().message();
  std::string seat_socket = (*session)->Info.Socket;
  // The answer is stored before the copy is: the wait after the copy's
  // sequence alone would never see it.
  Answer("done", "m-old", "forged");  // the user's, not the seat's
  // The two stored answers differ in kind as well as text, so exit status 3 shows that the seat's
  // own was picked over the forged "done".
  Answer("blocked", "m-old", "answered long ago", seat_socket);
  Ran r = Cmd({"send", "alpha", "--msg-id", "m-old", "--wait", "60s", "hi"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "answered long ago\n");
  // By now the id itself is stored too, so this send is a duplicate inside the window and must
  // still find the old answer.
  r = Cmd(
      {"send", "alpha", "--msg-id", "m-old", "--wait", "60s", "--json", "hi"});
  EXPECT_EQ(r.status, 3) << r.err;
  // Parsed rather than compared as text, so the sequence number is left open here.
  auto j = dc::wire::Parse(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["id"], "m-old");
  EXPECT_EQ((*j)["kind"], "blocked");
  EXPECT_EQ((*j)["text"], "answered long ago");
  EXPECT_FALSE((*session)->Close());
}

// What send tells a user on standard error: a seat that nothing ever
// served, and with --json one object on standard output.
TEST_F(CommandsTest, SendWarnsOfAnUnservedSeat) {
  Ran r = Cmd({"send", "nobody", "--msg-id", "m-1", "--json", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"id":"m-1","seq":1})"
                   "\n");
  // The warning does not change the exit status, and it stays off standard output, which must
  // remain one JSON object.
  EXPECT_EQ(r.err,
            "truvel: warning: nothing has served seat \"nobody\" in env "
            "\"prod\" on this daemon (no session open, no status ever "
            "published); the message waits in its inbox until a runtime "
            "serves that seat\n");
  // A seat that published its status once is known.
  dc::PublishRequest st;
  st.Subject = "seats.prod.alpha.status";
  st.Data = "{}";
  ASSERT_TRUE(dc::New(socket_).Publish(Context(), st));
  // No session is open for alpha, so the earlier status alone has to silence the warning.
  r = Cmd({"send", "alpha", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// A bad flag: the complaint once, a hint for a duration without its unit,
// and a pointer to the command's flags instead of the whole usage.
TEST_F(CommandsTest, FlagErrorsSayItOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"send", "--wait", "10", "alpha", "hi"},
       "truvel: invalid value \"10\" for flag -wait: a duration needs a "
       "unit, such as 30s, 5m or 1h30m\nrun `truvel send -h` for its "
       "flags\n"},
      {{"events", "--bogus"},
       "truvel: flag provided but not defined: -bogus\nrun `truvel events "
       "-h` for its flags\n"},
      {{"status", "--json=maybe"},
       "truvel: invalid boolean value \"maybe\" for -json: parse error\n"
       "run `truvel status -h` for its flags\n"},
  };
  // The whole of standard error is compared, so a complaint printed twice or a full usage text
  // would fail.
  for (const auto& c : cases) {
    Ran r = Cmd(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
  }
  Ran h = Cmd({"send", "-h"});
  // Help that was asked for is no error: status 0, though the text still goes to standard error.
  EXPECT_EQ(h.status, 0);
  EXPECT_TRUE(h.err.starts_with("Usage of truvel send:\n")) << h.err;
}

TEST_F(CommandsTest, EventsAndStatus) {
  ASSERT_EQ(Cmd({"send", "alpha", "--msg-id", "m-1", "one"}).status, 0);
  // This data spans several lines, being indented JSON, and its text holds a newline of its own.
  // The listing must still give one line per event, hence the count of 2 below.
  Answer("done", "m-1", "line\nbreak");
  Ran r = Cmd({"events"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = std::count(r.out.begin(), r.out.end(), '\n');
  EXPECT_EQ(lines, 2) << r.out;
  EXPECT_TRUE(r.out.starts_with("1 ")) << r.out;
  EXPECT_NE(r.out.find(" seats.prod.alpha.inbox m-1 {\"tenant\""),
            std::string::npos);
  EXPECT_NE(r.out.find("\n2 "), std::string::npos);
  // The answer was published without a message id, so the listing shows a name ending in its
  // sequence number, 2, in that place.
  EXPECT_NE(r.out.find(" seats.prod.alpha.done SEATS.2 "), std::string::npos)
      << r.out;

  // The star stands for the env part of the subject, so only the answer matches.
  r = Cmd({"events", "--subject", "seats.*.alpha.done", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = dc::wire::Parse(r.out.substr(0, r.out.find('\n')));
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["seq"], 2);
  // The bound is exclusive: 2 is the last sequence stored, so nothing is left to list.
  r = Cmd({"events", "--after", "2"});
  EXPECT_EQ(r.out, "");

  r = Cmd({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("network:  embedded\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("store:    embedded\n"), std::string::npos) << r.out;
  // Here npos is the wanted result: the line must be absent.
  EXPECT_EQ(r.out.find("nats:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("env:      prod\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no open seat sessions"), std::string::npos) << r.out;
  // Opened only now, so the same command is seen first without sessions and then with one.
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
  EXPECT_FALSE((*session)->Close());
}

// A reused message id is not stored again, and send says so; listing
// output shows control characters escaped.
TEST_F(CommandsTest, DuplicatesAndControlCharacters) {
  Ran first = Cmd({"send", "alpha", "--msg-id", "m-1", "one"});
  ASSERT_EQ(first.status, 0) << first.err;
  // Seat and text both differ from the first send; the id alone decides that this is a duplicate.
  // It still counts as success and prints the id.
  Ran again = Cmd({"send", "beta", "--msg-id", "m-1", "two"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "m-1\n");
  EXPECT_TRUE(again.err.starts_with(
      "truvel: message id m-1 is already stored (stream seq 1): not stored "
      "again\n"))
      << again.err;
  EXPECT_EQ(Stored(">").size(), 1u);

  // Control characters are put in both the id and the text, since the listing prints both.
  Ran evil =
      Cmd({"send", "alpha", "--msg-id", "m\x1b]0;owned\x07", "x\x1b[2J"});
  ASSERT_EQ(evil.status, 0) << evil.err;
  Ran r = Cmd({"events"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  // The escape is shown as four plain characters, a backslash followed by x1b, so the id stays
  // readable.
  EXPECT_NE(r.out.find(" m\\x1b]0;owned\\x07 "), std::string::npos) << r.out;
}

TEST_F(CommandsTest, ErrorsSayWhatHappened) {
  std::string gone = dir_ + "/none.sock";
  StringWriter out, err;
  // Run is called directly because Cmd would add the fixture's live socket.
  int st = daemon::Run({"status", "--socket", gone},
                       CommandEnv{&out, &err, Context()});
  EXPECT_EQ(st, 1);
  EXPECT_EQ(err.str(), "truvel: no daemon answers at " + gone +
                           " (start it with `truvel daemon` or `systemctl "
                           "--user start truvel`)\n");
  for (const char* cmd : {"version", "--version"}) {
    StringWriter vout, verr;
    EXPECT_EQ(daemon::Run({cmd}, CommandEnv{&vout, &verr, Context()}), 0);
    EXPECT_EQ(vout.str(), version::Get().String("truvel") + "\n");
  }
  // Giving a folder to another user takes root, so this part is skipped for anyone else.
  if (geteuid() == 0) {
    // A data folder that another user made (and could read or swap) is
    // refused as a socket folder would be.
    std::string data = dir_ + "/theirs";
    ASSERT_EQ(mkdir(data.c_str(), 0777), 0);
    ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
    Ran d = Cmd({"daemon", "--data", data});
    EXPECT_EQ(d.status, 1);
    // Cut at the first "truvel: ", so output printed ahead of the message is ignored.
    EXPECT_EQ(d.err.substr(d.err.find("truvel: ")),
              "truvel: " + data +
                  ": owned by uid 65534, not by you (uid 0); refusing it\n");
  }
}

// The link breaking after a publish went out: the message may be stored,
// and the error says which id to send again with.
TEST(SendTest, ABrokenLinkNamesTheMessageToSendAgain) {
  testkit::FakeDaemon fake;
  // Status gets a proper answer, so that the only thing to break is the publish.
  fake.On("status", testkit::Ok([](dc::Response& r) {
            r.Status = dc::Status{.Version = "v", .Tenant = "t"};
          }));
  // The reply stops before its outer closing brace and the connection closes, so the client cannot
  // tell whether the message was stored.
  fake.On("publish", testkit::Reply{.text = R"({"ok":true,"published":{})",
                                    .close_mid = true});
  StringWriter out, err;
  int st = daemon::Run(
      {"send", "alpha", "--socket", fake.path(), "--msg-id", "m-7", "hi"},
      CommandEnv{&out, &err, Context()});
  EXPECT_EQ(st, 1);
  // The id is not printed on standard output, since a caller would read that as a message sent.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(
      err.str(),
      "truvel: send: message m-7 may or may not be stored: the daemon at " +
          fake.path() +
          " closed the connection before answering; it may have stopped "
          "or restarted: try again; sending it again with --msg-id m-7 "
          "is safe within the daemon's duplicate window (the daemon stores "
          "one message per id)\n");
}

TEST_F(CommandsTest, UsageErrors) {
  // The window cases show the rule by numbers: an ack wait of 8m needs at least 8m + 3m = 11m, so
  // 10m is refused. With no --ack-wait given, 5m is used, so the window must be at least 8m.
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
      {{"daemon", "--ack-wait", "8m", "--duplicate-window", "10m"},
       "truvel: duplicate window 10m: want at least the ack wait 8m plus 3m "
       "(11m)"},
      {{"daemon", "--duplicate-window", "5m"},
       "truvel: duplicate window 5m: want at least the ack wait 5m plus 3m "
       "(8m)"},
      {{"daemon", "--log-level", "loud"},
       "truvel: log level \"loud\": want debug, info, warn or error"},
      {{"daemon", "--trust-domain", "Corp_Test"},
       "truvel: trust domain \"Corp_Test\": want lower-case letters, digits, "
       "dots and dashes, beginning and ending with a letter or digit (at "
       "most 255)"},
      {{"daemon", "--max-payload", "1G"},
       "truvel: max payload \"1G\": want a size from 1K to 16M"},
  };
  for (const auto& c : cases) {
    Ran r = Cmd(c.args);
    EXPECT_EQ(r.status, 2) << c.first_line;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    // Unlike a flag that does not parse, a bad value or argument is followed by a blank line and
    // the whole usage.
    EXPECT_NE(r.err.find("\n\ntruvel: the local daemon"), std::string::npos);
  }
  Ran r = Cmd({"status", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Usage of truvel status:"), std::string::npos) << r.err;
  r = Cmd({"daemon", "-h"});
  EXPECT_NE(r.err.find("Usage of truvel daemon:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace truvel::daemon
