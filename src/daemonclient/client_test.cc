/*
 * Checks the client against a fake daemon that records the request lines it gets and answers with
 * scripted replies. Most tests script a reply for an operation, make the call, then look at the
 * result or the error text and at what the fake saw. The session tests also follow the connection
 * after the answer, ended from either side. The last tests leave the protocol aside: they check
 * which socket files and folders are refused, and how the default path follows from the
 * environment.
 */
#include "daemonclient/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/unix_socket.h"
#include "daemonclient/socket.h"
#include "kit/fake_daemon.h"

namespace truvel::daemonclient {
namespace {

using namespace std::chrono_literals;
using testkit::FakeDaemon;
using testkit::Ok;
using testkit::Refuse;
using testkit::Reply;

// An upper bound for waits on another thread, not a delay: a passing test goes on as soon as the
// event comes.
constexpr Duration kPatience = 20s;

// GoogleTest builds a new fixture for each test, so scripted replies, recorded requests and
// connection counts start afresh every time.
class ClientTest : public ::testing::Test {
 protected:
  FakeDaemon fake_;
  // Must stay below fake_: members are initialized in the order of declaration, and the path comes
  // from the fake.
  Client client_ = New(fake_.path());
};

// Compares whole request lines, so a change in key order, in escaping or in which fields are left
// out fails here. Status, sessions_put, sessions_get and session need a record in the answer or
// the client reports an empty one; for publish, pull and ack a bare OK is enough.
TEST_F(ClientTest, EveryOperationWritesOneExactRequestLine) {
  fake_.On("status",
           Ok([](Response& r) { r.Status = daemonclient::Status{}; }));
  fake_.On("publish", Ok());
  fake_.On("pull", Ok());
  fake_.On("ack", Ok());
  fake_.On("sessions_put",
           Ok([](Response& r) { r.Archived = daemonclient::Archived{}; }));
  fake_.On("sessions_get",
           Ok([](Response& r) { r.History = daemonclient::History{}; }));
  fake_.On("session", testkit::HeldSession("alice", "dev"));

  Context bg;
  ASSERT_TRUE(client_.Status(bg));
  ASSERT_TRUE(client_.Publish(
      bg, PublishRequest{.Seat = "alice",
                         .Subject = "seats.dev.alice.out",
                         .Data = "{\"a\":\"<b>\"}",
                         .Header = {{"Nats-Msg-Id", {"m-1.out"}}},
                         .Persist = true}));
  ASSERT_TRUE(client_.Pull(bg, "alice", 30s));
  // Ack returns a bare error, which is false when there is none, so ASSERT_FALSE is the success
  // check here. The same holds for Session::Close below.
  ASSERT_FALSE(client_.Ack(bg, "ack-7", "progress"));
  Turn turn{.Seq = 3,
            .At = FromUnix(1700000000, 500000000),
            .Role = "assistant",
            .Body = "done & dusted",
            .Meta = Json::parse(R"({"model":"m"})")};
  ASSERT_TRUE(client_.SessionsPut(
      bg,
      SessionsPutRequest{
          .Seat = "alice", .EnvID = "dev", .ThreadID = "t1", .Turns = {turn}}));
  ASSERT_TRUE(client_.SessionsGet(
      bg,
      SessionsGetRequest{
          .Seat = "alice", .SessionID = "th_abc", .After = 0, .Limit = 50}));
  auto s =
      client_.OpenSession(bg, SessionRequest{.Scope = "seat",
                                             .Name = "truvel-runtime/alice",
                                             .Pid = 42,
                                             .Seat = "alice"});
  ASSERT_TRUE(s) << s.error().message();
  // The request names no env; this one comes from the daemon's answer, and OpenSession would have
  // failed had it been empty.
  EXPECT_EQ((*s)->Info.Env, "dev");
  EXPECT_FALSE((*s)->Close());

  // In the order of the calls above. Durations travel as nanoseconds, so 30s is 30000000000, and
  // Data goes out as base64. The pull was answered without events, so the only ack line is the
  // explicit one.
  std::vector<std::string> want = {
      R"({"op":"status"})",
      R"({"op":"publish","publish":{"seat":"alice","subject":"seats.dev.alice.out","data":"eyJhIjoiPGI+In0=","header":{"Nats-Msg-Id":["m-1.out"]},"persist":true}})",
      R"({"op":"pull","pull":{"seat":"alice","consumer":"auto","batch":1,"wait_ns":30000000000}})",
      R"({"op":"ack","ack":{"id":"ack-7","kind":"progress"}})",
      R"({"op":"sessions_put","sessions_put":{"seat":"alice","envId":"dev","threadId":"t1","turns":[{"seq":3,"at":"2023-11-14T22:13:20.5Z","role":"assistant","body":"done \u0026 dusted","meta":{"model":"m"}}]}})",
      R"({"op":"sessions_get","sessions_get":{"seat":"alice","sessionId":"th_abc","after":0,"limit":50}})",
      R"({"op":"session","session":{"scope":"seat","name":"truvel-runtime/alice","pid":42,"seat":"alice"}})",
  };
  EXPECT_EQ(fake_.Requests(), want);
  // One connection per call, the session's included.
  EXPECT_EQ(fake_.Connections(), want.size());
}

// An OK without its record is an error for the calls that must return one. Publish gives a default
// record instead, and Pull takes the lack of events as a wait that ran out.
TEST_F(ClientTest, AnswersWithoutTheirRecord) {
  Context bg;
  fake_.On("status", Ok());
  fake_.On("sessions_put", Ok());
  fake_.On("sessions_get", Ok());
  fake_.On("session", Ok());
  fake_.On("publish", Ok());
  fake_.On("pull", Ok());

  EXPECT_EQ(client_.Status(bg).error().message(),
            "daemon status: empty answer");
  // One blank turn is enough to get past the client's own check of 1 to 100 turns; without it no
  // request would be sent and the error would be another.
  EXPECT_EQ(client_.SessionsPut(bg, SessionsPutRequest{.Turns = {Turn{}}})
                .error()
                .message(),
            "daemon sessions_put: empty answer");
  EXPECT_EQ(client_.SessionsGet(bg, {}).error().message(),
            "daemon sessions_get: empty answer");
  EXPECT_EQ(
      client_.OpenSession(bg, {.Scope = "seat", .Seat = "a"}).error().message(),
      "daemon session: empty answer");
  auto pub = client_.Publish(bg, {});
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->Subject, "");
  EXPECT_EQ(pub->Seq, 0u);
  auto ev = client_.Pull(bg, "a", 1s);
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->has_value());
}

// The two pushed replies answer the two pulls in turn. They differ only in the code, which the
// message shows in brackets when there is one and leaves out when it is empty.
TEST_F(ClientTest, RefusalsBecomeTypedErrors) {
  fake_.Push("pull", Refuse("no_seat", "no open seat session"));
  fake_.Push("pull", Refuse("", "no open seat session"));
  auto a = client_.Pull(Context(), "alice", 5s);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "daemon pull: no open seat session (no_seat)");
  EXPECT_EQ(Code(a.error()), "no_seat");
  const Error* e = As<Error>(a.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Op, "pull");
  EXPECT_EQ(e->Msg, "no open seat session");
  // A refusal is an answer, so the link to the daemon counts as working.
  EXPECT_FALSE(Lost(a.error()));
  // Wrapped by a caller, the code is still found.
  EXPECT_EQ(Code(Errorf("daemon: %w", a.error())), "no_seat");

  auto b = client_.Pull(Context(), "alice", 5s);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "daemon pull: no open seat session");
  EXPECT_EQ(Code(b.error()), "");
  EXPECT_EQ(Code(truvel::Error::New("other")), "");
}

// The client asks for a batch of 1, but the fake answers with three events. Pull keeps k1 and
// sends a "nak" for k2 and k3, in that order, before it returns.
TEST_F(ClientTest, PullHandsBackEveryEventButTheFirst) {
  fake_.On("pull", Ok([](Response& r) {
             for (int i = 1; i <= 3; i++) {
               r.Events.push_back(Event{.Subject = "seats.dev.a.inbox",
                                        .AckID = "k" + std::to_string(i),
                                        .Stream = "S",
                                        .Seq = uint64_t(i)});
             }
           }));
  fake_.On("ack", Ok());
  auto ev = client_.Pull(Context(), "a", 2s);
  ASSERT_TRUE(ev) << ev.error().message();
  ASSERT_TRUE(ev->has_value());
  EXPECT_EQ((*ev)->AckID, "k1");
  // The message ID is made of the stream and the sequence number: "S" and 1 give "S.1".
  EXPECT_EQ((*ev)->MsgID(), "S.1");
  EXPECT_EQ(fake_.RequestsFor("ack"),
            (std::vector<std::string>{
                R"({"op":"ack","ack":{"id":"k2","kind":"nak"}})",
                R"({"op":"ack","ack":{"id":"k3","kind":"nak"}})"}));
  // One pull and two naks: the event handed to the caller is not acknowledged on its behalf.
  EXPECT_EQ(fake_.Requests().size(), 3u);
}

TEST_F(ClientTest, HandingBackIgnoresTheCallersCancellation) {
  fake_.On("pull", Ok([](Response& r) {
             for (const char* id : {"k1", "k2", "k3"}) {
               r.Events.push_back(Event{.Subject = "s", .AckID = id});
             }
           }));
  auto [ctx, cancel] = WithCancel(Context());
  // The caller leaves while the extra events are being handed back.
  fake_.On("ack", [cancel = cancel](const std::string&) {
    cancel();
    return Ok();
  });
  auto ev = client_.Pull(ctx, "a", 2s);
  ASSERT_TRUE(ev) << ev.error().message();
  // Shows that the cancellation did happen during the call. It fires at the first ack, so the
  // second one arrives only because Pull hands events back under a context detached from the
  // caller's.
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(fake_.RequestsFor("ack").size(), 2u);
}

// Arguments that the client can reject by itself must fail before it dials, which the connection
// count of 0 at the end proves.
TEST_F(ClientTest, ChecksBeforeTheCallMakeNoConnection) {
  Context bg;
  EXPECT_EQ(
      client_.Pull(bg, "a", 0s).error().message(),
      "pull: a wait is required (0 would wait until the caller hangs up)");
  EXPECT_FALSE(client_.Pull(bg, "a", -1s));
  EXPECT_EQ(client_.SessionsPut(bg, {}).error().message(),
            "sessions_put: 1 to 100 turns");
  SessionsPutRequest big;
  // The first count over the limit; the empty request above is the one just under the lower end.
  big.Turns.resize(101);
  EXPECT_EQ(client_.SessionsPut(bg, big).error().message(),
            "sessions_put: 1 to 100 turns");
  // Each request lacks one of the two required fields, so both halves of the check are reached.
  for (const SessionRequest& req :
       {SessionRequest{.Scope = "seat"}, SessionRequest{.Seat = "a"}}) {
    EXPECT_EQ(client_.OpenSession(bg, req).error().message(),
              "session: a seat session needs a seat and a scope");
  }
  EXPECT_EQ(fake_.Connections(), 0u);
}

// An accepted session is still refused by the client when the answer names another seat or an
// empty env. The third case is refused by the daemon itself, and its code and message must come
// through unchanged.
TEST_F(ClientTest, SessionMustBeForTheSeatAskedInAnEnv) {
  struct Case {
    Reply reply;
    std::string want;
  };
  std::vector<Case> cases = {
      {testkit::HeldSession("bob", "dev"),
       R"(daemon session: asked for seat "alice", got seat "bob" in env "dev")"},
      {testkit::HeldSession("alice", ""),
       R"(daemon session: asked for seat "alice", got seat "alice" in env "")"},
      {Refuse("seat_busy", "seat alice is busy"),
       "daemon session: seat alice is busy (seat_busy)"},
  };
  for (const auto& c : cases) {
    fake_.Push("session", c.reply);
    auto s = client_.OpenSession(
        Context(), SessionRequest{.Scope = "seat", .Seat = "alice"});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
  // Every refused session's connection was closed by the client, though
  // the daemon would have held the first two.
  EXPECT_TRUE(fake_.WaitEnded(cases.size(), kPatience));
  EXPECT_TRUE(fake_.WaitNoneHeld(kPatience));
}

TEST_F(ClientTest, DaemonClosingAHeldSessionFiresDone) {
  fake_.On("session", testkit::HeldSession("alice", "dev"));
  auto s = client_.OpenSession(
      Context(), SessionRequest{.Scope = "seat", .Seat = "alice"});
  ASSERT_TRUE(s) << s.error().message();
  Session& sess = **s;
  EXPECT_EQ(sess.Info.Seat, "alice");
  // OpenSession returns once the answer is read, which may be before the fake counts the
  // connection as held. Without this wait CloseHeld could find nothing to close.
  ASSERT_TRUE(fake_.WaitHeld(1, kPatience));
  EXPECT_FALSE(sess.Done().Fired());
  fake_.CloseHeld();
  auto [ctx, cancel] = WithTimeout(Context(), kPatience);
  // Wait gives an error when ctx ends first, so false means that the signal fired within
  // kPatience.
  EXPECT_FALSE(sess.Done().Wait(ctx));
  // The daemon's end fires Done but does not close our descriptor, so the first Close still has
  // work to do and succeeds. Only the second one finds the session closed.
  EXPECT_FALSE(sess.Close());
  EXPECT_TRUE(Is(sess.Close(), ErrClosed));
}

TEST_F(ClientTest, ClosingASessionEndsItsConnection) {
  fake_.On("session", testkit::HeldSession("alice", "dev"));
  auto s = client_.OpenSession(
      Context(), SessionRequest{.Scope = "seat", .Seat = "alice"});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(fake_.WaitHeld(1, kPatience));
  EXPECT_FALSE((*s)->Close());
  // Close fires the signal itself before it returns, so no wait is needed here. The fake learns of
  // the end from its own side of the connection, hence the wait below.
  EXPECT_TRUE((*s)->Done().Fired());
  // The daemon sees the session end.
  EXPECT_TRUE(fake_.WaitNoneHeld(kPatience));
}

// Held sessions share one watch: each ends on its own, and one closed here
// leaves the others open.
TEST_F(ClientTest, SessionsEndOnTheirOwn) {
  // The answer must name the seat that was asked for, or OpenSession fails, so the handler picks
  // it out of the request line. The quotes in the search keep it to a whole JSON string.
  fake_.On("session", [](const std::string& line) {
    std::string seat = line.find("\"bob\"") != std::string::npos  ? "bob"
                       : line.find("\"cy\"") != std::string::npos ? "cy"
                                                                  : "alice";
    return testkit::HeldSession(seat, "dev");
  });
  std::vector<std::unique_ptr<Session>> held;
  for (const char* seat : {"alice", "bob", "cy"}) {
    auto s = client_.OpenSession(Context(),
                                 SessionRequest{.Scope = "seat", .Seat = seat});
    ASSERT_TRUE(s) << s.error().message();
    held.push_back(std::move(*s));
  }
  ASSERT_TRUE(fake_.WaitHeld(3, kPatience));
  EXPECT_FALSE(held[1]->Close());
  EXPECT_TRUE(held[1]->Done().Fired());
  EXPECT_FALSE(held[0]->Done().Fired());
  EXPECT_FALSE(held[2]->Done().Fired());
  fake_.CloseHeld();
  // Index 1 was closed from this side already; the other two must now end because the daemon
  // closed them.
  for (size_t i : {0, 2}) {
    auto [ctx, cancel] = WithTimeout(Context(), kPatience);
    EXPECT_FALSE(held[i]->Done().Wait(ctx)) << i;
  }
  held.clear();  // closing after the end is fine
  // The watch starts again for a session opened after all have gone.
  auto again = client_.OpenSession(
      Context(), SessionRequest{.Scope = "seat", .Seat = "alice"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE((*again)->Done().Fired());
  EXPECT_FALSE((*again)->Close());
}

// The fake never answers, and the deadline is ten minutes plus the default call timeout of 30s. A
// return within kPatience can therefore only come from the cancellation.
TEST_F(ClientTest, CancellingABlockedPullReturnsAtOnce) {
  fake_.On("pull", Reply{.silent = true});
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    // Cancels only after the request has arrived, so that the client is past its write and the
    // wait for the answer is what gets interrupted.
    fake_.WaitRequests(1, kPatience);
    cancel();
  });
  auto start = SteadyClock::now();
  auto ev = client_.Pull(ctx, "alice", 10min);
  auto took = SteadyClock::now() - start;
  // Joined before the first ASSERT, which returns from the test when it fails: destroying a
  // std::thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(ev);
  EXPECT_TRUE(Is(ev.error(), ErrCanceled)) << ev.error().message();
  // The caller gave up, which says nothing about the state of the daemon; a timeout, by contrast,
  // does count as lost.
  EXPECT_FALSE(Lost(ev.error()));
  EXPECT_LT(took, kPatience);
}

// Wait and call timeout are both the largest Duration, so their plain sum would overflow, and so
// would adding either to the current time. The client holds the sum at Duration::max() and the
// deadline at SteadyTime::max(); a wrapped deadline would lie in the past and fail the calls at
// once.
TEST_F(ClientTest, WaitsAndTimeoutsWithoutEndDoNotOverflow) {
  fake_.On("pull", Ok());
  fake_.On("session", testkit::HeldSession("alice", "dev"));
  client_.CallTimeout = Duration::max();
  client_.OpenTimeout = Duration::max();
  auto ev = client_.Pull(Context(), "alice", Duration::max());
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_FALSE(ev->has_value());
  auto s = client_.OpenSession(
      Context(), SessionRequest{.Scope = "seat", .Seat = "alice"});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE((*s)->Close());
}

// The 200ms replace the default of 30s and cover the wait for the answer, since the fake takes the
// request and stays silent.
TEST_F(ClientTest, CallTimeoutBoundsAnUnansweredCall) {
  fake_.On("status", Reply{.silent = true});
  client_.CallTimeout = 200ms;
  auto st = client_.Status(Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTimeout)) << st.error().message();
  EXPECT_TRUE(Lost(st.error()));
}

// Lost tells a broken link from an answer that is merely bad. The first text is a whole answer, so
// it is lost only because close_mid cuts it: the input ends inside a value that has started.
// "hello" arrives over a working link and fails as JSON, so it is not lost.
TEST_F(ClientTest, BrokenLinksAreLost) {
  struct Case {
    std::string name;
    Reply reply;
    bool lost;
  };
  std::vector<Case> cases = {
      {"closed mid-answer",
       Reply{.text = R"({"ok":true,"status":{"version":"v1"}})",
             .close_mid = true},
       true},
      {"closed before answering", Reply{.text = "", .raw = true}, true},
      {"not JSON", Reply{.text = "hello"}, false},
      {"refused", Refuse("denied", "no"), false},
      {"answered", Ok([](Response& r) { r.Status = daemonclient::Status{}; }),
       false},
  };
  for (const auto& c : cases) {
    fake_.Push("status", c.reply);
    auto st = client_.Status(Context());
    // A call that succeeded is passed on as an empty error, which must not count as lost either.
    EXPECT_EQ(Lost(st ? truvel::Error() : st.error()), c.lost)
        << c.name << ": " << (st ? "ok" : st.error().message());
  }
  EXPECT_FALSE(Lost(truvel::Error()));
  // The rest calls Lost directly, for errors that are hard to provoke through the fake. The EPIPE
  // case is wrapped, so the cause has to be found through the chain.
  EXPECT_TRUE(Lost(SyscallError("read", ECONNRESET)));
  EXPECT_TRUE(Lost(Errorf("daemon: %w", SyscallError("write", EPIPE))));
  EXPECT_TRUE(Lost(ErrClosed));
  EXPECT_TRUE(Lost(ErrEOF));
  EXPECT_FALSE(Lost(ErrCanceled));
  EXPECT_FALSE(Lost(truvel::Error::New("something else")));
}

TEST_F(ClientTest, AnswerEndsWithItsValueNotWithTheConnection) {
  // A long answer, split over many reads, whose strings hold braces and
  // escaped quotes, without a line feed, on a connection left open: the
  // client must find the end of the value itself.
  Response big{.OK = true};
  big.Status = daemonclient::Status{.Version = "v\"}{[1"};
  for (int i = 0; i < 200; i++) {
    // Each ID holds a closing brace, a backslash, a quote and an opening brace. A scanner that
    // counted braces inside strings, or took the escaped quote for the end of one, would stop too
    // early.
    big.Status->Sessions.push_back(
        SessionInfo{.ID = "id-" + std::to_string(i) + "}\\\"{",
                    .Seat = "s}" + std::to_string(i)});
  }
  // With the connection held open there is no end of input to go by; a client that waited for one
  // would run into its call timeout.
  Reply r{.text = testkit::Answer(big), .raw = true, .hold = true};
  ASSERT_GT(r.text.size(), 3 * 4096u);
  fake_.Push("status", r);
  auto st = client_.Status(Context());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Version, "v\"}{[1");
  ASSERT_EQ(st->Sessions.size(), 200u);
  EXPECT_EQ(st->Sessions[199].Seat, "s}199");

  struct Case {
    std::string text;
    std::string want;
  };
  // "5" is a complete JSON value, so reading succeeds and decoding fails, as an answer must be an
  // object. "x" cannot begin a value, so the scan rejects it without looking for an end.
  for (
      const auto& c : std::vector<Case>{
          {"5", "want object, got number"},
          {"x{}",
           R"(json: parse error at line 1, column 1: invalid character "x" looking for beginning of value)"},
      }) {
    fake_.Push("status", Reply{.text = c.text, .hold = true});
    auto bad = client_.Status(Context());
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error().message(), c.want);
    EXPECT_FALSE(Lost(bad.error()));
  }
}

// A folder of our own for sockets and files that are not the fake's.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's in place, so the template has to be a writable
    // string and is copied to dir_ only afterwards.
    std::string templ = "/tmp/truvel-sock-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  // Runs after the test body has returned, so a FakeDaemon local to the test is gone before its
  // folder is removed.
  void TearDown() override {
    ASSERT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
  }
  std::string dir_;
};

TEST_F(SocketTest, MissingSocketMeansTheDaemonIsNotRunning) {
  std::string path = dir_ + "/daemon.sock";
  auto st = New(path).Status(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "truvel daemon is not running (start it with `truvel daemon` or "
            "`systemctl --user start truvel`) (" +
                path + ": no socket)");
  EXPECT_TRUE(Is(st.error(), ErrDaemonNotRunning));
  EXPECT_TRUE(Lost(st.error()));
}

// Closing the listener leaves the socket file behind, so the connect is refused instead of the
// path being missing. Both cases must read as a daemon that is not running, each with its own
// cause in brackets.
TEST_F(SocketTest, StaleSocketMeansTheDaemonIsNotRunning) {
  std::string path = dir_ + "/daemon.sock";
  {
    auto l = ListenUnix(path);
    ASSERT_TRUE(l);
  }  // closed: nobody listens
  auto st = New(path).Status(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "truvel daemon is not running (start it with `truvel daemon` or "
            "`systemctl --user start truvel`) (dial unix " +
                path + ": connect: connection refused)");
  EXPECT_TRUE(Lost(st.error()));
}

TEST_F(SocketTest, UnsafeSocketsAreRefused) {
  std::string file = dir_ + "/file.sock";
  std::ofstream(file) << "x";
  // The link leads to the fake's working socket, so it is refused for being a link and not for
  // what it points to.
  std::string link = dir_ + "/link.sock";
  FakeDaemon fake(dir_ + "/d");
  ASSERT_EQ(::symlink(fake.path().c_str(), link.c_str()), 0);

  auto st = New(file).Status(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), file + ": not a Unix socket");
  EXPECT_FALSE(Lost(st.error()));
  EXPECT_EQ(checkSocket(link).message(), link + ": not a Unix socket");

  struct Mode {
    mode_t mode;
    std::string want;
  };
  // What decides is the write permission for group or others on the folder. 0750 lets the group
  // read and enter but not write, so it passes; 0770 adds group write and 0702 write for others,
  // and both are refused.
  for (const auto& m : std::vector<Mode>{
           {0700, ""},
           {0750, ""},
           {0770, fake.dir() +
                      ": mode 0770 lets others replace the socket (the daemon "
                      "makes it 0700)"},
           {0702, fake.dir() +
                      ": mode 0702 lets others replace the socket (the daemon "
                      "makes it 0700)"},
       }) {
    ASSERT_EQ(::chmod(fake.dir().c_str(), m.mode), 0);
    auto e = checkSocket(fake.path());
    EXPECT_EQ(e.message(), m.want) << std::oct << m.mode;
    auto s = New(fake.path()).Status(Context());
    // For the accepted modes only checkSocket is judged: the fake has no reply scripted for
    // status, so the outcome of that call is left open.
    if (!m.want.empty()) {
      EXPECT_EQ(s.error().message(), m.want);
      EXPECT_FALSE(Lost(s.error()));
    }
  }
  ASSERT_EQ(::chmod(fake.dir().c_str(), 0700), 0);
}

TEST_F(SocketTest, SocketsOfOtherUsersAreRefused) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  FakeDaemon fake(dir_ + "/d");
  // Has to differ from root's uid 0, and the number is spelled out in the expected messages below,
  // so they change together.
  const uid_t other = 65534;
  ASSERT_EQ(::lchown(fake.path().c_str(), other, -1), 0);
  EXPECT_EQ(
      checkSocket(fake.path()).message(),
      fake.path() + ": owned by uid 65534, not by you (uid 0); refusing it");
  // The socket goes back to root first, so that the next refusal can only be due to the owner of
  // the folder. A group of -1 leaves the group as it is.
  ASSERT_EQ(::lchown(fake.path().c_str(), 0, -1), 0);
  ASSERT_EQ(::chown(fake.dir().c_str(), other, -1), 0);
  auto st = New(fake.path()).Status(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      fake.dir() + ": owned by uid 65534, not by you; refusing its socket");
  EXPECT_FALSE(Lost(st.error()));
  ASSERT_EQ(::chown(fake.dir().c_str(), 0, -1), 0);
}

// Puts environment variables back when it goes out of scope. The environment belongs to the whole
// process, so values left behind would reach tests that run later.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = ::getenv(n.c_str());
      // Copied at once, because a later setenv may invalidate the pointer from getenv. nullopt
      // marks a variable that was not set, which differs from one set to an empty string.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); i++) {
      if (saved_[i]) {
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names_[i].c_str());
      }
    }
  }

 private:
  std::vector<std::string> names_;
  // Runs parallel to names_: entry i is the former value of name i.
  std::vector<std::optional<std::string>> saved_;
};

// The cases go down the order of preference. An absolute TRUVEL_SOCKET is used as it is; a
// relative one is passed over for XDG_RUNTIME_DIR. If that is relative or unset, TMPDIR is used
// with the uid in the folder name, its trailing slash dropped, and /tmp stands in when TMPDIR is
// empty or unset.
TEST(DefaultSocket, FollowsTheEnvironment) {
  EnvGuard guard({"TRUVEL_SOCKET", "XDG_RUNTIME_DIR", "TMPDIR"});
  std::string uid = std::to_string(::getuid());
  struct Case {
    const char* truvel;
    const char* runtime;
    const char* tmp;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"/x/d.sock", "/run/user/1", "/t", "/x/d.sock"},
           {"rel.sock", "/run/user/1", "/t", "/run/user/1/truvel/daemon.sock"},
           {nullptr, "run/rel", "/var/tmp/",
            "/var/tmp/truvel-" + uid + "/daemon.sock"},
           {nullptr, nullptr, "", "/tmp/truvel-" + uid + "/daemon.sock"},
           {nullptr, nullptr, nullptr, "/tmp/truvel-" + uid + "/daemon.sock"},
       }) {
    // A null unsets the variable rather than skipping it, so nothing carries over from the case
    // before.
    auto set = [](const char* name, const char* v) {
      if (v) {
        ::setenv(name, v, 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("TRUVEL_SOCKET", c.truvel);
    set("XDG_RUNTIME_DIR", c.runtime);
    set("TMPDIR", c.tmp);
    EXPECT_EQ(DefaultSocket(), c.want);
  }
}

}  // namespace
}  // namespace truvel::daemonclient
