// The daemon's protocol over its real socket: every operation's answer and
// every refusal code, sessions and their sockets, delivery semantics, and
// many clients at once.
#include "daemon/server.h"

#include <errno.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/io.h"
#include "base/unix_socket.h"
#include "daemonclient/client.h"
#include "daemonclient/names.h"
#include "kit/wait.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

namespace dc = daemonclient;
using dc::Json;

using testkit::Eventually;

// A connection that sends one line and reads answer lines.
class Conn {
 public:
  explicit Conn(const std::string& socket) {
    auto fd = DialUnix(Context(), socket, 5s);
    EXPECT_TRUE(fd) << fd.error().message();
    if (fd) fd_ = std::move(*fd);
    reader_ = std::make_unique<LineReader>(fd_.get(), 64 << 20);
  }
  void Send(const std::string& line) {
    ASSERT_FALSE(WriteAll(Context(), fd_.get(), line + "\n"));
  }
  Json Read(Duration limit = 30s) {
    auto l = reader_->ReadLine(Context(), SteadyClock::now() + limit);
    if (!l) return Json{{"read_error", l.error().message()}};
    auto j = dc::wire::Parse(*l);
    EXPECT_TRUE(j) << *l;
    return j ? *j : Json();
  }
  // Whether the daemon closed the connection (without answering).
  bool Closed(Duration limit = 20s) {
    auto l = reader_->ReadLine(Context(), SteadyClock::now() + limit);
    return !l && Is(l.error(), ErrEOF);
  }
  void SendRaw(const std::string& text) {
    ASSERT_FALSE(WriteAll(Context(), fd_.get(), text));
  }
  void Close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::unique_ptr<LineReader> reader_;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvd.XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/run/d.sock";
    StartDaemon();
  }
  void TearDown() override {
    StopDaemon();
    std::filesystem::remove_all(dir_);
  }

  void StartDaemon(Duration ack_wait = 200ms, bool archive = true) {
    SqliteOptions so;
    so.path = dir_ + "/truvel.db";
    so.ticker = &ticker_;
    auto m = OpenSqliteMessageStore(so);
    ASSERT_TRUE(m) << m.error().message();
    messages_ = std::move(*m);
    if (archive) {
      auto a = OpenSqliteArchiveStore(so.path);
      ASSERT_TRUE(a) << a.error().message();
      archive_ = std::move(*a);
    }
    ServerOptions o;
    o.socket_path = socket_;
    o.env = "local";
    o.tenant = "acme";
    o.login = "ann";
    o.machine = machine_;
    o.ack_wait = ack_wait;
    o.max_connections = max_connections_;
    o.request_timeout = request_timeout_;
    o.max_payload = max_payload_;
    o.max_buffered = max_buffered_;
    log_ = std::make_unique<StringWriter>();
    o.log = Logger(log_.get(), Level::kDebug);
    server_ = std::make_unique<Server>(o, messages_.get(), archive_.get());
    ASSERT_FALSE(server_->Start());
  }
  void StopDaemon() {
    if (server_) server_->Stop();
    server_.reset();
    messages_.reset();
    archive_.reset();
  }
  void RestartDaemon(Duration ack_wait = 200ms, bool archive = true) {
    StopDaemon();
    StartDaemon(ack_wait, archive);
  }

  Json AskRaw(const std::string& line, const std::string& socket = "") {
    Conn c(socket.empty() ? socket_ : socket);
    c.Send(line);
    return c.Read();
  }
  Json Ask(const Json& req, const std::string& socket = "") {
    return AskRaw(dc::wire::Dump(req), socket);
  }

  // Opens a seat session on a held connection; its answer's "session".
  std::unique_ptr<Conn> Open(const std::string& seat, Json* info = nullptr) {
    auto c = std::make_unique<Conn>(socket_);
    c->Send(dc::wire::Dump(Json{{"op", "session"},
                                {"session",
                                 {{"scope", "seat"},
                                  {"name", "truvel-runtime/" + seat},
                                  {"seat", seat}}}}));
    Json a = c->Read();
    EXPECT_EQ(a.value("ok", false), true) << a.dump();
    if (info) *info = a.value("session", Json());
    return c;
  }

  Json Publish(const std::string& subject, const std::string& data,
               const std::string& msg_id = "", bool persist = true,
               const std::string& socket = "") {
    Json p = {{"subject", subject}, {"data", dc::wire::Base64Encode(data)}};
    if (!msg_id.empty()) p["header"] = {{"Nats-Msg-Id", {msg_id}}};
    if (persist) p["persist"] = true;
    return Ask(Json{{"op", "publish"}, {"publish", p}}, socket);
  }

  Json Pull(const std::string& seat, Duration wait = 10s, int batch = 1) {
    return Ask(Json{{"op", "pull"},
                    {"pull",
                     {{"seat", seat},
                      {"consumer", "auto"},
                      {"batch", batch},
                      {"wait_ns", wait.count()}}}});
  }

  Json AckReq(const std::string& id, const std::string& kind) {
    return Ask(Json{{"op", "ack"}, {"ack", {{"id", id}, {"kind", kind}}}});
  }

  static std::string Code(const Json& a) { return a.value("code", ""); }

  std::string dir_, socket_;
  size_t max_connections_ = 1024;
  Duration request_timeout_ = 5s;
  size_t max_payload_ = kDefaultMaxPayload;
  size_t max_buffered_ = 0;
  std::string machine_ = "box";
  FakeTicker ticker_;  // outlives every store of the test
  std::unique_ptr<StringWriter> log_;
  std::unique_ptr<MessageStore> messages_;
  std::unique_ptr<ArchiveStore> archive_;
  std::unique_ptr<Server> server_;
};

TEST_F(DaemonTest, StatusDescribesTheDaemonAndItsSessions) {
  Json a = AskRaw(R"({"op":"status"})");
  ASSERT_TRUE(a.value("ok", false)) << a.dump();
  Json st = a["status"];
  EXPECT_EQ(st["network"], "embedded");
  EXPECT_EQ(st["tenant"], "acme");
  EXPECT_EQ(st["person"], "ann");
  EXPECT_EQ(st["machine"], "box");
  EXPECT_EQ(st["pid"], int64_t(getpid()));
  EXPECT_EQ(st["nats"], (Json{{"url", "embedded"}, {"connected", true}}));
  EXPECT_EQ(st["env"], "local");
  EXPECT_EQ(st["sessions"], Json::array());
  EXPECT_FALSE(st.value("version", "").empty());

  auto held = Open("alpha");
  st = AskRaw(R"({"op":"status"})")["status"];
  ASSERT_EQ(st["sessions"].size(), 1u);
  EXPECT_EQ(st["sessions"][0]["seat"], "alpha");
}

TEST_F(DaemonTest, BadRequests) {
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
TEST_F(DaemonTest, RequestsEndAtTheLineFeedOrTheEndOfInput) {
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
        EXPECT_TRUE(Is(WaitFd(Context(), fd->get(), POLLIN,
                              SteadyClock::now() + 50ms),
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
TEST_F(DaemonTest, SilentCallersAreClosed) {
  request_timeout_ = 300ms;
  RestartDaemon();
  Conn silent(socket_);
  EXPECT_TRUE(silent.Closed());
  Conn half(socket_);
  half.SendRaw("{\"op\":\"sta");
  EXPECT_TRUE(half.Closed());
}

TEST_F(DaemonTest, SessionLifecycle) {
  Json info;
  auto held = Open("alpha", &info);
  std::string id = info.value("id", "");
  ASSERT_EQ(id.size(), 27u);
  EXPECT_TRUE(id.starts_with("ss_"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_EQ(info["scope"], "seat");
  EXPECT_EQ(info["tenant"], "acme");
  EXPECT_EQ(info["name"], "truvel-runtime/alpha");
  EXPECT_EQ(info["pid"], int64_t(getpid()));
  EXPECT_EQ(info["spiffe_id"], "spiffe://local/seat/alpha");
  EXPECT_EQ(info["seat"], "alpha");
  EXPECT_EQ(info["env"], "local");
  EXPECT_EQ(info["inbox"], "seats.local.alpha.inbox");
  EXPECT_EQ(info["seat_nats"],
            (Json{{"url", "embedded"}, {"connected", true}}));
  std::string sock = info.value("socket", "");
  EXPECT_EQ(sock, dir_ + "/run/sessions/" + id + ".sock");
  struct stat st;
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The session socket speaks the protocol for the seat.
  Json a = AskRaw(R"({"op":"status"})", sock);
  EXPECT_TRUE(a.value("ok", false)) << a.dump();

  Conn second(socket_);
  second.Send(R"({"op":"session","session":{"scope":"seat","seat":"alpha"}})");
  Json busy = second.Read();
  EXPECT_EQ(Code(busy), "seat_busy");

  held->Close();
  EXPECT_TRUE(Eventually([&] {
    return AskRaw(R"({"op":"status"})")["status"]["sessions"].empty();
  }));
  EXPECT_TRUE(Eventually([&] { return lstat(sock.c_str(), &st) != 0; }));
  EXPECT_EQ(Code(Pull("alpha", 1ms)), "no_seat");
  Json again;
  auto reopened = Open("alpha", &again);
  EXPECT_NE(again.value("id", ""), id);
}

TEST_F(DaemonTest, PublishStoresSeatsSubjectsAndRefusesOthers) {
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

TEST_F(DaemonTest, PublishThroughASessionSocketCarriesTheSeat) {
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

// A seat's socket, which its workers reach, speaks for that seat only: it
// settles no other seat's deliveries, writes and reads no other seat's
// archive, and does not show the stream that holds every inbox.
TEST_F(DaemonTest, ASessionSocketSpeaksForItsSeatOnly) {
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

// A seat's session socket publishes on its own seat's subjects and on other
// seats' inboxes only, so that no seat can answer in another's name.
TEST_F(DaemonTest, ASessionSocketPublishesAsItsSeatOnly) {
  Json ai;
  auto a = Open("alpha", &ai);
  std::string as = ai.value("socket", "");
  struct Case {
    std::string subject;
    bool ok;
  } cases[] = {
      {"seats.local.alpha.done", true},
      {"seats.local.alpha.status", true},
      {"seats.local.alpha.x.y", true},
      {"seats.local.beta.inbox", true},
      {"seats.local.beta.done", false},
      {"seats.local.beta.blocked", false},
      {"seats.local.beta.inbox.x", false},
      {"seats.prod.alpha.done", false},
      {"seats.prod.beta.inbox", false},
      {"seats.local.alphabet.done", false},
      {"other.subject", false},
  };
  for (const auto& c : cases) {
    Json r = Publish(c.subject, "x", "", true, as);
    if (c.ok) {
      EXPECT_TRUE(r.value("ok", false)) << c.subject << " " << r.dump();
    } else {
      EXPECT_EQ(Code(r), "denied") << c.subject << " " << r.dump();
    }
  }
}

// Requests and answers are bounded: a publish carries at most
// --max-payload bytes of data and a bounded header; a longer request line
// is refused before it has been read whole; pages and batches stop at a
// size in bytes, and reading on from where they stopped finds the rest.
TEST_F(DaemonTest, RequestsAndAnswersAreBounded) {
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
  EXPECT_NE(refused.value("error", "").find(
                Sprintf("longer than %d bytes", int64_t(lim.request))),
            std::string::npos)
      << refused.dump();

  // 99 more messages near the limit, each with a header that grows.
  Json pub = {{"subject", "seats.local.alpha.inbox"},
              {"data", dc::wire::Base64Encode(fits)},
              {"header", {{"X", {std::string(10000, '<')}}}},
              {"persist", true}};
  auto held = Open("alpha");
  for (int i = 0; i < 99; i++) {
    ASSERT_TRUE(Ask(Json{{"op", "publish"}, {"publish", pub}}).value("ok", false));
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
             {"stream_read", {{"subject", ">"}, {"after", after}, {"limit", 10000}}}});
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
  r = Ask(Json{{"op", "stream_read"},
               {"stream_read", {{"subject", ">"}, {"after", uint64_t(1) << 63}}}});
  EXPECT_TRUE(r.value("ok", false));
  EXPECT_FALSE(r.contains("events")) << r.dump().substr(0, 200);
}

// Unfinished requests share one budget of memory: past it, big ones wait
// to be read (small ones never do), and go on once room is made.
TEST_F(DaemonTest, UnfinishedRequestsShareOneBudget) {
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
  EXPECT_TRUE(Is(WaitFd(Context(), big[4]->fd(), POLLIN,
                        SteadyClock::now() + 100ms),
                 ErrTimeout));
  // Ending the first ones makes room for the last.
  big[0]->Close();
  big[1]->Close();
  big[2]->Close();
  Json a = big[4]->Read();
  EXPECT_TRUE(a.value("ok", false)) << a.dump();
}

// The runtime publishes a seat's answers on the main socket, naming the
// seat; while the seat's session is open they speak for the seat, on its own
// subjects only.
TEST_F(DaemonTest, MainSocketPublishNamingAnOpenSeatCarriesTheSeat) {
  auto publishAs = [&](const std::string& seat, const std::string& subject) {
    Json p = {{"seat", seat},
              {"subject", subject},
              {"data", dc::wire::Base64Encode("x")},
              {"persist", true}};
    Json a = Ask(Json{{"op", "publish"}, {"publish", p}});
    EXPECT_TRUE(a.value("ok", false)) << a.dump();
    Json r = AskRaw(Sprintf(
        R"({"op":"stream_read","stream_read":{"after":%d}})",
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

TEST_F(DaemonTest, StatusSubjectsKeepOnlyTheNewest) {
  Publish("seats.local.alpha.status", "old");
  Publish("seats.local.alpha.status", "new");
  Json r = AskRaw(
      R"({"op":"stream_read","stream_read":{"subject":"seats.local.alpha.status"}})");
  ASSERT_EQ(r["events"].size(), 1u);
  EXPECT_EQ(r["events"][0]["data"], dc::wire::Base64Encode("new"));
}

TEST_F(DaemonTest, PullAndAck) {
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

TEST_F(DaemonTest, DeliverySemantics) {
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
  ticker_.Advance(1h);  // the ack wait, measured on the daemon's ticker
  RestartDaemon(5min);
  held = Open("alpha");
  Json first = Pull("alpha");
  EXPECT_EQ(deliveredOf(first), 1);
  EXPECT_EQ(Pull("alpha", 1ms), (Json{{"ok", true}}));  // out
  ticker_.Advance(5min);
  Json second = Pull("alpha", 0s);
  EXPECT_EQ(deliveredOf(second), 2);
  EXPECT_EQ(Code(AckReq(ackIdOf(first), "ack")), "no_message");
  // nak: at once again.
  EXPECT_TRUE(AckReq(ackIdOf(second), "nak").value("ok", false));
  Json third = Pull("alpha", 0s);
  EXPECT_EQ(deliveredOf(third), 3);
  EXPECT_TRUE(AckReq(ackIdOf(third), "ack").value("ok", false));
  ticker_.Advance(1h);
  EXPECT_EQ(Pull("alpha", 1ms), (Json{{"ok", true}}));

  // progress keeps it out past its wait.
  Publish("seats.local.alpha.inbox", "p", "m-p");
  Json out = Pull("alpha");
  ASSERT_EQ(deliveredOf(out), 1);
  for (int i = 0; i < 6; i++) {
    EXPECT_TRUE(AckReq(ackIdOf(out), "progress").value("ok", false));
    ticker_.Advance(4min);
    EXPECT_EQ(Pull("alpha", 1ms), (Json{{"ok", true}}));
  }
  EXPECT_TRUE(AckReq(ackIdOf(out), "ack").value("ok", false));
  ticker_.Advance(1h);
  EXPECT_EQ(Pull("alpha", 1ms), (Json{{"ok", true}}));

  // Counts and settlements survive a restart; ack ids do not.
  Publish("seats.local.alpha.inbox", "n", "m-2");
  RestartDaemon(1h);
  held = Open("alpha");
  Json p = Pull("alpha");
  ASSERT_EQ(p["events"].size(), 1u);
  EXPECT_EQ(p["events"][0]["seq"], 3);
  EXPECT_EQ(deliveredOf(p), 1);
  RestartDaemon(1h);
  held = Open("alpha");
  p = Pull("alpha");
  EXPECT_EQ(deliveredOf(p), 2);
  EXPECT_EQ(p["events"][0]["seq"], 3);
}

TEST_F(DaemonTest, BatchAnswersSeveralAndSeatsStayApart) {
  auto a = Open("alpha");
  auto b = Open("beta");
  for (int i = 0; i < 3; i++) {
    Publish("seats.local.alpha.inbox", "a" + std::to_string(i));
  }
  Publish("seats.local.beta.inbox", "b0");
  Publish("seats.other.beta.inbox", "another env");
  Json pa = Pull("alpha", 1s, 10);
  ASSERT_EQ(pa["events"].size(), 3u);
  for (const auto& e : pa["events"]) {
    EXPECT_EQ(e["subject"], "seats.local.alpha.inbox");
  }
  Json pb = Pull("beta", 1s, 10);
  ASSERT_EQ(pb["events"].size(), 1u);
  EXPECT_EQ(pb["events"][0]["data"], dc::wire::Base64Encode("b0"));
}

TEST_F(DaemonTest, ArchivePutAndGet) {
  auto put = [&](const std::string& seat, Json addr, Json turns) {
    addr["seat"] = seat;
    addr["turns"] = std::move(turns);
    return Ask(Json{{"op", "sessions_put"}, {"sessions_put", addr}});
  };
  auto turn = [](int seq, const char* role, const char* body) {
    return Json{{"seq", seq},
                {"at", "2026-01-02T03:04:05.5Z"},
                {"role", role},
                {"body", body},
                {"meta", {{"source", "nats"}, {"n", seq}}}};
  };
  // Meta comes back as the very text it was sent as.
  {
    std::string line =
        R"({"op":"sessions_put","sessions_put":{"seat":"alpha","sessionId":"verbatim1","turns":[{"seq":0,"at":"2026-01-02T03:04:05Z","role":"user","body":"x","meta":{"f":1.0,"z":[1, 2]}}]}})";
    ASSERT_TRUE(AskRaw(line).value("ok", false));
    auto fd = DialUnix(Context(), socket_, 5s);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(WriteAll(
        Context(), fd->get(),
        R"({"op":"sessions_get","sessions_get":{"sessionId":"verbatim1","all":true}})"
        "\n"));
    LineReader r(fd->get(), 1 << 20);
    auto answer = r.ReadLine(Context(), SteadyClock::now() + 30s);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(R"("meta":{"f":1.0,"z":[1,2]})"), std::string::npos)
        << *answer;
  }
  Json addr = {{"envId", "env-1"}, {"threadId", "t-1"}};
  std::string id = dc::ThreadSessionID("env-1", "t-1");
  Json a = put("alpha", addr,
               {turn(0, "user", "hi"), turn(1, "assistant", "hello")});
  ASSERT_TRUE(a.value("ok", false)) << a.dump();
  EXPECT_EQ(a["archived"],
            (Json{{"sessionId", id}, {"inserted", 2}, {"duplicates", 0}}));
  a = put("alpha", {{"sessionId", id}},
          {turn(1, "assistant", "hello"), turn(2, "user", "more")});
  EXPECT_EQ(a["archived"],
            (Json{{"sessionId", id}, {"inserted", 1}, {"duplicates", 1}}));
  EXPECT_EQ(Code(put("alpha", addr,
                     {turn(3, "user", "x"), turn(2, "user", "other")})),
            "turn_conflict");
  EXPECT_EQ(Code(put("beta", addr, {turn(5, "user", "x")})), "session_taken");
  // forSeat names the owner instead of seat.
  Json fs = {{"sessionId", id}, {"forSeat", "beta"}};
  EXPECT_EQ(Code(put("alpha", fs, {turn(5, "user", "x")})), "session_taken");

  Json all = Ask(Json{{"op", "sessions_get"},
                      {"sessions_get", {{"sessionId", id}, {"all", true}}}});
  ASSERT_TRUE(all.value("ok", false)) << all.dump();
  Json h = all["history"];
  EXPECT_EQ(h["session"]["id"], id);
  EXPECT_EQ(h["session"]["env"], "local");
  EXPECT_EQ(h["session"]["seat"], "alpha");
  EXPECT_EQ(h["session"]["owner"], "box/alpha");
  ASSERT_EQ(h["turns"].size(), 3u);  // seq 3 of the refused put is absent
  EXPECT_EQ(h["turns"][0], (Json{{"seq", 0},
                                 {"at", "2026-01-02T03:04:05.5Z"},
                                 {"role", "user"},
                                 {"body", "hi"},
                                 {"meta", {{"source", "nats"}, {"n", 0}}}}));
  EXPECT_FALSE(h.contains("next"));

  Json page =
      Ask(Json{{"op", "sessions_get"},
               {"sessions_get",
                {{"envId", "env-1"}, {"threadId", "t-1"}, {"limit", 2}}}});
  ASSERT_EQ(page["history"]["turns"].size(), 2u);
  EXPECT_EQ(page["history"]["next"], 1);
  page = Ask(
      Json{{"op", "sessions_get"},
           {"sessions_get", {{"sessionId", id}, {"after", 1}, {"limit", 2}}}});
  ASSERT_EQ(page["history"]["turns"].size(), 1u);
  EXPECT_EQ(page["history"]["turns"][0]["seq"], 2);
  EXPECT_FALSE(page["history"].contains("next"));

  // The host renamed: its seats still own their sessions, whose owner
  // stays the first writer's.
  machine_ = "renamed";
  RestartDaemon();
  a = put("alpha", addr, {turn(3, "user", "after the rename")});
  EXPECT_EQ(a["archived"]["inserted"], 1) << a.dump();
  EXPECT_EQ(Code(put("beta", addr, {turn(4, "user", "x")})), "session_taken");
  Json renamed = Ask(Json{{"op", "sessions_get"},
                          {"sessions_get", {{"sessionId", id}, {"after", 2}}}});
  EXPECT_EQ(renamed["history"]["session"]["owner"], "box/alpha");
  EXPECT_EQ(renamed["history"]["turns"].size(), 1u);

  // Unknown, also when no session could ever have that id.
  for (const char* unknown : {"nosuchsession", "short", "a b\tc"}) {
    Json missing = Ask(Json{{"op", "sessions_get"},
                            {"sessions_get", {{"sessionId", unknown}}}});
    EXPECT_EQ(Code(missing), "not_found") << unknown;
  }

  RestartDaemon(200ms, false);
  EXPECT_EQ(Code(Ask(Json{{"op", "sessions_get"},
                          {"sessions_get", {{"sessionId", id}}}})),
            "sessions_unconfigured");
  EXPECT_EQ(Code(put("alpha", addr, {turn(9, "user", "x")})),
            "sessions_unconfigured");
}

TEST_F(DaemonTest, StreamReadWaitsForTheFirstMessage) {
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

TEST_F(DaemonTest, SocketSafety) {
  StopDaemon();
  struct stat st;
  EXPECT_NE(lstat(socket_.c_str(), &st), 0) << "the socket is removed at stop";

  // A stale socket file is replaced, and stale session sockets go.
  std::string stale_session =
      dir_ + "/run/sessions/ss_000000000000000000000000.sock";
  {
    auto l = ListenUnix(socket_);
    ASSERT_TRUE(l);
    mkdir((dir_ + "/run/sessions").c_str(), 0700);
    auto s = ListenUnix(stale_session);
    ASSERT_TRUE(s);
  }
  // Another daemon's live session socket in the same folder stays.
  std::string live_session =
      dir_ + "/run/sessions/ss_111111111111111111111111.sock";
  auto live = ListenUnix(live_session);
  ASSERT_TRUE(live);
  StartDaemon();
  EXPECT_NE(lstat(stale_session.c_str(), &st), 0);
  EXPECT_EQ(lstat(live_session.c_str(), &st), 0);
  EXPECT_TRUE(AskRaw(R"({"op":"status"})").value("ok", false));

  // A live daemon on the path is an error.
  ServerOptions o;
  o.socket_path = socket_;
  Server other(o, messages_.get(), nullptr);
  Error e = other.Start();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("already answering"), std::string::npos);
  StopDaemon();

  // A folder that others may write is refused, as is a non-socket.
  chmod((dir_ + "/run").c_str(), 0770);
  Server open_dir(o, nullptr, nullptr);
  e = open_dir.Start();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("mode 0770"), std::string::npos) << e.message();
  chmod((dir_ + "/run").c_str(), 0700);
  FILE* f = fopen(socket_.c_str(), "w");
  fclose(f);
  Server file(o, nullptr, nullptr);
  EXPECT_TRUE(file.Start());
  unlink(socket_.c_str());

  // A path that fits where the session sockets beside it would not.
  ServerOptions deep = o;
  deep.socket_path = dir_ + "/" + std::string(60, 'x') + "/d.sock";
  ASSERT_LT(deep.socket_path.size(), 108u);
  Server too_deep(deep, nullptr, nullptr);
  e = too_deep.Start();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("its session sockets"), std::string::npos)
      << e.message();
  StartDaemon();
}

// Another user who gets through the file modes (opened here on purpose) is
// still closed without an answer.
TEST_F(DaemonTest, AnotherUserIsClosedWithoutAnAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(chmod((dir_ + "/run").c_str(), 0711), 0);
  ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
  std::string path = socket_;
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      _exit(11);
    }
    // The daemon may close before the request is written: that is the
    // refusal too, not a reason to die of SIGPIPE.
    const char req[] = "{\"op\":\"status\"}\n";
    if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) < 0) {
      _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 12);
    }
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    _exit(n <= 0 ? 0 : 13);  // closed (or reset) with nothing said
  }
  ASSERT_GT(pid, 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(Eventually([&] {
    return log_->str().find("connection refused: not our user") !=
           std::string::npos;
  }));
  // Our own user is still served.
  EXPECT_TRUE(AskRaw(R"({"op":"status"})").value("ok", false));
}

// A pull waiting when its seat's session ends stops waiting, so that it
// takes no message for a session that is gone.
TEST_F(DaemonTest, PullEndsWithItsSession) {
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
TEST_F(DaemonTest, PullEndsWhenThePullerHangsUp) {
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

// Connections that send nothing and held sessions take no worker: with
// more of each than there are workers for waiting requests, every other
// caller is still answered, and the limit is logged once, not once a caller.
TEST_F(DaemonTest, IdleConnectionsAndSessionsKeepNobodyOut) {
  max_connections_ = 2;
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

  // Waiting requests beyond the limit wait for a worker, quick ones do not.
  std::vector<std::unique_ptr<Conn>> pulls;
  for (int i = 0; i < 5; i++) {
    pulls.push_back(std::make_unique<Conn>(socket_));
    pulls.back()->Send(dc::wire::Dump(
        Json{{"op", "stream_read"},
             {"stream_read", {{"subject", "none.>"}, {"wait_ns", 60e9}}}}));
  }
  ASSERT_TRUE(Eventually([&] { return server_->Waiting() == 2; }));
  EXPECT_TRUE(AskRaw(R"({"op":"status"})").value("ok", false));
  ASSERT_TRUE(Eventually([&] {
    return log_->str().find("requests at the limit") != std::string::npos;
  }));
  size_t logged = 0;
  for (size_t at = 0; (at = log_->str().find("requests at the limit", at)) !=
                      std::string::npos;
       at++) {
    logged++;
  }
  EXPECT_EQ(logged, 1u) << log_->str();
}

TEST_F(DaemonTest, StopAnswersPullsInFlightAndEndsSessions) {
  auto held = Open("alpha");
  Conn pull(socket_);
  pull.Send(R"({"op":"pull","pull":{"seat":"alpha","wait_ns":60000000000}})");
  ASSERT_TRUE(Eventually([&] { return server_->Waiting() == 1; }));
  std::thread stopper([&] { server_->Stop(); });
  Json a = pull.Read();
  EXPECT_EQ(a, (Json{{"ok", true}}));
  EXPECT_TRUE(held->Closed());
  stopper.join();
}

// A request sent on a connection accepted before the stop is answered.
TEST_F(DaemonTest, StopAnswersARequestAlreadyOnItsWay) {
  Conn c(socket_);
  ASSERT_TRUE(Eventually([&] { return server_->Pending() == 1; }));
  std::thread stopper([&] { server_->Stop(); });
  ASSERT_TRUE(Eventually([&] {
    return log_->str().find("stopped accepting") != std::string::npos;
  }));
  c.Send(R"({"op":"status"})");
  Json a = c.Read();
  EXPECT_TRUE(a.value("ok", false)) << a.dump();
  stopper.join();
}

// Many clients at once: every message published is delivered, and no
// settled message comes again.
TEST_F(DaemonTest, ManyClientsAtOnce) {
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

}  // namespace
}  // namespace truvel::daemon
