// The daemon's sessions and sockets: what status tells, a seat session's
// life and its socket, which subjects a seat may publish on, the socket's
// safety at start, callers of another user, and what a stop answers.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "daemon/server_testutil.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

using namespace testing;

class DaemonSessionTest : public DaemonFixture<::testing::Test> {};

TEST_F(DaemonSessionTest, StatusDescribesTheDaemonAndItsSessions) {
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

TEST_F(DaemonSessionTest, SessionLifecycle) {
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

// A seat's session socket publishes on its own seat's subjects and on other
// seats' inboxes only, so that no seat can answer in another's name.
TEST_F(DaemonSessionTest, ASessionSocketPublishesAsItsSeatOnly) {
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

TEST_F(DaemonSessionTest, SocketSafety) {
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
TEST_F(DaemonSessionTest, AnotherUserIsClosedWithoutAnAnswer) {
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

TEST_F(DaemonSessionTest, StopAnswersPullsInFlightAndEndsSessions) {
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
TEST_F(DaemonSessionTest, StopAnswersARequestAlreadyOnItsWay) {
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

}  // namespace
}  // namespace truvel::daemon
