/*
 * Drives the socket functions against real sockets in a fresh temporary folder for each test. The
 * tests cover the exact text and errno of failed dials, a full exchange between two ends in this
 * process, peer credentials, and how waiting calls end on a cancel or a timeout. Calls that may
 * block run in std::async, so that the test's own thread can connect or cancel meanwhile.
 */
#include "base/unix_socket.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"

namespace truvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The limit after which a wait counts as failed. A passing test does not take this long, so it can
// be generous for loaded machines.
constexpr Duration kPatience = seconds(30);

// A fresh folder under /tmp (socket paths must stay short).
class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/truvel-sock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(UnixSocketTest, DialFailures) {
  std::ofstream(path("file")) << "not a socket";
  {
    // A socket file whose listener has gone.
    auto l = ListenUnix(path("stale.sock"));
    // `l` goes at the end of this block, which closes the listener but leaves its file. A later
    // connect is therefore refused instead of finding no such file.
    ASSERT_TRUE(l.has_value()) << l.error().message();
  }
  struct Case {
    std::string path;
    int errno_want;
    std::string text;
  };
  // The last path has more than 200 bytes and does not fit sun_path. It is turned down before a
  // socket is made, so its text names no system call.
  const Case cases[] = {
      {path("missing.sock"), ENOENT, "connect: no such file or directory"},
      {path("file"), ECONNREFUSED, "connect: connection refused"},
      {path("stale.sock"), ECONNREFUSED, "connect: connection refused"},
      {dir_ + "/" + std::string(200, 'x'), EINVAL, "invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto fd = DialUnix({}, c.path, seconds(5));
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().message(), "dial unix " + c.path + ": " + c.text);
    EXPECT_EQ(ErrnoOf(fd.error()), c.errno_want);
  }
}

TEST_F(UnixSocketTest, DialListenAcceptAndPeerCred) {
  auto l = ListenUnix(path("d.sock"));
  ASSERT_TRUE(l.has_value()) << l.error().message();
  auto [ctx, cancel] = WithTimeout({}, kPatience);
  // The init capture gives the lambda a context of its own; before C++20 a structured binding
  // cannot be captured directly.
  auto accepted = std::async(std::launch::async,
                             [&, c = ctx] { return Accept(c, l->get()); });
  auto conn = DialUnix(ctx, path("d.sock"), seconds(5));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto server = accepted.get();
  ASSERT_TRUE(server.has_value()) << server.error().message();

  // An Error is true when it holds a failure, so this asserts that the write succeeded.
  ASSERT_FALSE(WriteAll(ctx, conn->get(), "{\"op\":\"status\"}\n"));
  LineReader r(server->get(), 4096);
  auto line = r.ReadLine(ctx);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  EXPECT_EQ(*line, "{\"op\":\"status\"}");

  // Both ends belong to this process, so each must report this process's own ids as its peer.
  for (int fd : {server->get(), conn->get()}) {
    auto cred = PeerCred(fd);
    ASSERT_TRUE(cred.has_value()) << cred.error().message();
    EXPECT_EQ(cred->pid, ::getpid());
    EXPECT_EQ(cred->uid, ::getuid());
    EXPECT_EQ(cred->gid, ::getgid());
  }

  // The path is taken while the file stays; its removal is the caller's.
  auto again = ListenUnix(path("d.sock"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(ErrnoOf(again.error()), EADDRINUSE);
  EXPECT_EQ(again.error().message(),
            "listen unix " + path("d.sock") + ": bind: address already in use");
}

// A socket pair has no connect step; its credentials are those of the process that created it.
TEST_F(UnixSocketTest, PeerCredOfASocketPair) {
  auto pair = UnixSocketPair();
  ASSERT_TRUE(pair.has_value());
  auto cred = PeerCred(pair->first.get());
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_EQ(cred->uid, ::getuid());

  auto bad = PeerCred(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(ErrnoOf(bad.error()), EBADF);
}

TEST_F(UnixSocketTest, AcceptEndsWithTheContext) {
  auto l = ListenUnix(path("a.sock"));
  ASSERT_TRUE(l.has_value());
  auto [ctx, cancel] = WithCancel({});
  auto accepted = std::async(std::launch::async,
                             [&, c = ctx] { return Accept(c, l->get()); });
  // The cancel may land before Accept starts to wait or during the wait, and the call has to end
  // in both orders.
  std::thread([c = cancel] { c(); }).join();
  ASSERT_EQ(accepted.wait_for(kPatience), std::future_status::ready);
  auto got = accepted.get();
  ASSERT_FALSE(got.has_value());
  // SameAs fits here because Accept returns ctx's error without wrapping it.
  EXPECT_TRUE(got.error().SameAs(ErrCanceled));
}

// A listener that never accepts, with its backlog full: a dial waits for
// room until its timeout or its context ends it.
TEST_F(UnixSocketTest, DialToAFullBacklog) {
  // Even a backlog of 0 lets Linux queue a connection, so the test fills it in a loop instead of
  // assuming a count.
  auto l = ListenUnix(path("full.sock"), 0);
  ASSERT_TRUE(l.has_value());
  // Filled with plain connects until one is refused for want of room: a
  // short dial timeout could pass on a loaded machine before the backlog
  // is full.
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string p = path("full.sock");
  memcpy(sa.sun_path, p.data(), p.size());
  std::vector<UniqueFd> queued;
  for (;;) {
    UniqueFd s(
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(s.valid());
    // On a non-blocking socket a full backlog gives EAGAIN at once, where a blocking connect would
    // hang the test.
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ASSERT_EQ(errno, EAGAIN) << ErrnoText(errno);
      break;
    }
    queued.push_back(std::move(s));
    ASSERT_LT(queued.size(), 1000u) << "the backlog never filled";
  }

  // Nothing accepts, so each try fails with EAGAIN. The pauses of 1, 2, 4 and 8 ms add up to 15,
  // and the next one, 16, is cut at the 20 ms deadline.
  auto timed = DialUnix({}, path("full.sock"), milliseconds(20));
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().message(),
            "dial unix " + path("full.sock") + ": i/o timeout");

  auto [ctx, cancel] = WithCancel({});
  // A zero timeout sets no deadline, so the cancel is what must end this dial.
  auto dialing = std::async(std::launch::async, [&, c = ctx] {
    return DialUnix(c, path("full.sock"), Duration::zero());
  });
  std::thread([c = cancel] { c(); }).join();
  ASSERT_EQ(dialing.wait_for(kPatience), std::future_status::ready);
  auto got = dialing.get();
  ASSERT_FALSE(got.has_value());
  // Is looks through the "dial unix" wrapping to the cause beneath.
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().message();
  EXPECT_EQ(got.error().message(),
            "dial unix " + path("full.sock") + ": context canceled");
}

}  // namespace
}  // namespace truvel
