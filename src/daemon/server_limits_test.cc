// The daemon's bounds over its real socket: malformed requests, where a
// request ends, how long a caller may take, how big requests and answers
// may be, the memory that unfinished requests share, and the workers that
// waiting requests take.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "daemon/server_testutil.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

using namespace testing;

class DaemonLimitsTest : public DaemonFixture<::testing::Test> {};

TEST_F(DaemonLimitsTest, BadRequests) {
  struct Case {
    std::string line;
    std::string error;  // expected text, when it matters
  } cases[] = {
      {"not json", ""},
      {"[1,2]", "request: not a JSON object"},
      {R"({"op":"frob"})", R"(unknown op "frob")"},
      {R"({})", R"(unknown op "")"},
      {R"({"op":"publish","publish":"x"})", ""},
      {R"({"op":"session","session":{"seat":"alpha"}})",
       "session: a seat session needs a seat and a scope"},
      {R"({"op":"session","session":{"scope":"seat"}})",
       "session: a seat session needs a seat and a scope"},
      {R"({"op":"session","session":{"scope":"seat","seat":"Alpha"}})", ""},
      {R"({"op":"publish","publish":{"data":"aGk="}})",
       "publish: a subject is required"},
      {R"({"op":"publish","publish":{"subject":"seats.*.x"}})", ""},
      {R"({"op":"publish","publish":{"subject":"seats..x"}})", ""},
      {R"({"op":"ack","ack":{"kind":"ack"}})", "ack: an ack id is required"},
      {R"({"op":"ack","ack":{"id":"x","kind":"later"}})", ""},
      {R"({"op":"sessions_put","sessions_put":{"seat":"alpha","sessionId":"abcdefgh","turns":[]}})",
       "sessions_put: 1 to 100 turns"},
      {R"({"op":"sessions_put","sessions_put":{"seat":"alpha","turns":[{"seq":0,"role":"user","body":"x"}]}})",
       ""},
      {R"({"op":"sessions_put","sessions_put":{"sessionId":"abcdefgh","turns":[{"seq":0,"role":"user","body":"x"}]}})",
       "sessions_put: a seat is required"},
      {R"({"op":"sessions_get","sessions_get":{"threadId":"t-1"}})",
       "sessions_get: a sessionId, or an envId and a threadId, is required"},
      {R"({"op":"stream_read","stream_read":{"subject":"a.>.b"}})", ""},
  };
  for (const auto& c : cases) {
    Json a = AskRaw(c.line);
    EXPECT_EQ(a.value("ok", true), false) << c.line;
    EXPECT_EQ(Code(a), "bad_request") << c.line << " " << a.dump();
    EXPECT_FALSE(a.value("error", "").empty()) << c.line;
    if (!c.error.empty()) {
      EXPECT_EQ(a.value("error", ""), c.error) << c.line;
    }
  }
  Json many = {{"op", "sessions_put"},
               {"sessions_put",
                {{"seat", "alpha"},
                 {"sessionId", "abcdefgh"},
                 {"turns", Json::array()}}}};
  for (int i = 0; i < 101; i++) {
    many["sessions_put"]["turns"].push_back(
        {{"seq", i}, {"role", "user"}, {"body", "x"}});
  }
  EXPECT_EQ(Code(Ask(many)), "bad_request");
}

// A request ends at its line feed or at the end of the caller's input,
// however many writes it takes; an object sent without a line feed by a
// caller that keeps its side open is answered when the request time passes.
TEST_F(DaemonLimitsTest, RequestsEndAtTheLineFeedOrTheEndOfInput) {
  request_timeout_ = 300ms;
  RestartDaemon();
  struct Case {
    std::vector<std::string> writes;
    bool shut = false;  // shut the writing side after the writes
    bool ok;
  } cases[] = {
      {{"{\"op\":\"status\"}\n"}, false, true},
      {{"{\"op\":\"status\"}\r\n"}, false, true},
      {{"{\"op\":", "\"status\"}", "\n"}, false, true},
      {{" {\"op\":\"status\",\"x\":[\"}\\\"{\"]}"}, true, true},
      {{"{\"op\":\"status\"}"}, false, true},  // at the request time
      {{"{\"op\":\"stat\n"}, false, false},
      {{"{\"op\":\"status\"} xyz\n"}, false, false},
      {{"{\"op\":\"status\"}{}\n"}, false, false},
      {{"[1,\n"}, false, false},
      {{"\n"}, false, false},
  };
  for (const auto& c : cases) {
    std::string sent;
    for (const auto& w : c.writes) sent += w;
    auto fd = DialUnix(Context(), socket_, 5s);
    ASSERT_TRUE(fd);
    for (size_t i = 0; i < c.writes.size(); i++) {
      if (i > 0) {
        // Nothing is answered before the request is whole.
        EXPECT_TRUE(
            Is(WaitFd(Context(), fd->get(), POLLIN, SteadyClock::now() + 50ms),
               ErrTimeout))
            << sent;
      }
      ASSERT_FALSE(WriteAll(Context(), fd->get(), c.writes[i])) << sent;
    }
    if (c.shut) shutdown(fd->get(), SHUT_WR);
    LineReader r(fd->get(), 1 << 20);
    auto line = r.ReadLine(Context(), SteadyClock::now() + 20s);
    ASSERT_TRUE(line) << sent << ": " << line.error().message();
    auto j = dc::wire::Parse(*line);
    ASSERT_TRUE(j) << *line;
    EXPECT_EQ(j->value("ok", !c.ok), c.ok) << sent << " " << *line;
    if (!c.ok) {
      EXPECT_EQ(Code(*j), "bad_request") << sent;
    }
  }
}

// A caller that sends nothing is closed once the request time passes.
TEST_F(DaemonLimitsTest, SilentCallersAreClosed) {
  request_timeout_ = 300ms;
  RestartDaemon();
  Conn silent(socket_);
  EXPECT_TRUE(silent.Closed());
  Conn half(socket_);
  half.SendRaw("{\"op\":\"sta");
  EXPECT_TRUE(half.Closed());
}

// Requests and answers are bounded: a publish carries at most
// --max-payload bytes of data and a bounded header; a longer request line
// is refused before it has been read whole; pages and batches stop at a
// size in bytes, and reading on from where they stopped finds the rest.
TEST_F(DaemonLimitsTest, RequestsAndAnswersAreBounded) {
  max_payload_ = 64 << 10;
  RestartDaemon(5min);
  Limits lim = Limits::For(max_payload_);
  std::string fits(max_payload_, 'p');
  EXPECT_TRUE(Publish("seats.local.alpha.done", fits).value("ok", false));
  Json r = Publish("seats.local.alpha.done", fits + "p");
  EXPECT_EQ(Code(r), "bad_request");
  EXPECT_EQ(r.value("error", ""),
            "publish: data of 65537 bytes is over the limit of 65536 bytes "
            "(--max-payload)");
  // A header that grows six-fold as JSON counts as it is written.
  Json big_header = {{"subject", "seats.local.alpha.done"},
                     {"header", {{"X", {std::string(11000, '<')}}}},
                     {"persist", true}};
  r = Ask(Json{{"op", "publish"}, {"publish", big_header}});
  EXPECT_EQ(Code(r), "bad_request") << r.dump();
  EXPECT_NE(r.value("error", "").find("header of 66"), std::string::npos)
      << r.dump();

  // Past the line limit with no line feed and the caller still sending:
  // refused at once, naming the limit.
  Conn endless(socket_);
  endless.SendRaw("{\"op\":\"publish\",\"publish\":{\"data\":\"" +
                  std::string(lim.request + 1, 'A'));
  Json refused = endless.Read();
  EXPECT_EQ(Code(refused), "bad_request") << refused.dump();
  EXPECT_NE(refused.value("error", "")
                .find(Sprintf("longer than %d bytes", int64_t(lim.request))),
            std::string::npos)
      << refused.dump();

  // 99 more messages near the limit, each with a header that grows.
  Json pub = {{"subject", "seats.local.alpha.inbox"},
              {"data", dc::wire::Base64Encode(fits)},
              {"header", {{"X", {std::string(10000, '<')}}}},
              {"persist", true}};
  auto held = Open("alpha");
  for (int i = 0; i < 99; i++) {
    ASSERT_TRUE(
        Ask(Json{{"op", "publish"}, {"publish", pub}}).value("ok", false));
  }
  auto answer_size = [&](const Json& req) {
    Conn c(socket_);
    c.Send(dc::wire::Dump(req));
    Json a = c.Read();
    return std::make_pair(dc::wire::Dump(a).size(), a);
  };
  uint64_t after = 0;
  size_t seen = 0, pages = 0;
  for (;;) {
    auto [size, a] = answer_size(
        Json{{"op", "stream_read"},
             {"stream_read",
              {{"subject", ">"}, {"after", after}, {"limit", 10000}}}});
    ASSERT_TRUE(a.value("ok", false));
    if (!a.contains("events")) break;
    EXPECT_LE(size, lim.page + lim.request) << "page " << pages;
    seen += a["events"].size();
    after = a["events"].back()["seq"];
    pages++;
  }
  EXPECT_EQ(seen, 100u);
  EXPECT_GT(pages, 1u);
  auto [size, a] = answer_size(
      Json{{"op", "pull"},
           {"pull", {{"seat", "alpha"}, {"batch", 256}, {"wait_ns", 1e9}}}});
  EXPECT_LE(size, lim.page + lim.request);
  EXPECT_GE(a["events"].size(), 1u);
  EXPECT_LT(a["events"].size(), 99u);

  // No sequence lies after 2^63 - 1.
  r = Ask(
      Json{{"op", "stream_read"},
           {"stream_read", {{"subject", ">"}, {"after", uint64_t(1) << 63}}}});
  EXPECT_TRUE(r.value("ok", false));
  EXPECT_FALSE(r.contains("events")) << r.dump().substr(0, 200);
}

// Unfinished requests share one budget of memory: past it, big ones wait
// to be read (small ones never do), and go on once room is made.
TEST_F(DaemonLimitsTest, UnfinishedRequestsShareOneBudget) {
  max_payload_ = 4 << 10;
  max_buffered_ = 256 << 10;
  request_timeout_ = 60s;
  RestartDaemon();
  // Blanks, so that the request stays valid JSON; each fits the socket's
  // own buffer, so that writing it never waits for the daemon.
  std::string part(100 << 10, ' ');
  std::vector<std::unique_ptr<Conn>> big;
  for (int i = 0; i < 5; i++) {
    big.push_back(std::make_unique<Conn>(socket_));
    // The last one's request is whole, but waits to be read.
    big.back()->SendRaw(i < 4 ? part : part + "{\"op\":\"status\"}\n");
  }
  EXPECT_TRUE(AskRaw(R"({"op":"status"})").value("ok", false));
  // The last waits unread: no answer yet.
  EXPECT_TRUE(
      Is(WaitFd(Context(), big[4]->fd(), POLLIN, SteadyClock::now() + 100ms),
         ErrTimeout));
  // Ending the first ones makes room for the last.
  big[0]->Close();
  big[1]->Close();
  big[2]->Close();
  Json a = big[4]->Read();
  EXPECT_TRUE(a.value("ok", false)) << a.dump();
}

// Connections that send nothing, held sessions and waiting requests take
// no worker: with more of each than there are workers, every other caller
// is still answered.
TEST_F(DaemonLimitsTest, IdleConnectionsAndSessionsKeepNobodyOut) {
  request_timeout_ = 60s;
  RestartDaemon();
  std::vector<std::unique_ptr<Conn>> idle, held;
  for (int i = 0; i < 20; i++) idle.push_back(std::make_unique<Conn>(socket_));
  for (int i = 0; i < 6; i++) held.push_back(Open("seat" + std::to_string(i)));
  Json info;
  held.push_back(Open("alpha", &info));
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(AskRaw(R"({"op":"status"})").value("ok", false));
  }
  // Idle callers on a session's own socket take nothing either.
  std::string sock = info.value("socket", "");
  Conn on_session(sock);
  EXPECT_TRUE(AskRaw(R"({"op":"status"})", sock).value("ok", false));
  EXPECT_LE(server_->Threads(), 20u);

  // Waiting requests are parked: more of them than workers, and quick
  // ones still answered.
  std::vector<std::unique_ptr<Conn>> pulls;
  for (int i = 0; i < 40; i++) {
    pulls.push_back(std::make_unique<Conn>(socket_));
    pulls.back()->Send(dc::wire::Dump(
        Json{{"op", "stream_read"},
             {"stream_read", {{"subject", "none.>"}, {"wait_ns", 60e9}}}}));
  }
  ASSERT_TRUE(Eventually([&] { return server_->Waiting() == 40; }));
  EXPECT_TRUE(AskRaw(R"({"op":"status"})").value("ok", false));
  EXPECT_LE(server_->Threads(), 20u);
}

}  // namespace
}  // namespace truvel::daemon
