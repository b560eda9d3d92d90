// The client against a runtime that answers what the test scripts.
#include "control/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/io.h"
#include "base/unix_socket.h"
#include "control/server.h"
#include "control/socket.h"

namespace truvel::control {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, reads one line, writes `reply` and hangs up.
class ScriptedPeer {
 public:
  // The socket is already listening when the constructor returns, so a test can dial at once
  // without waiting for the thread.
  explicit ScriptedPeer(std::string reply) {
    // mkdtemp replaces the X's in place, hence a writable array rather than a string literal.
    char tmpl[] = "/tmp/ctlc-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/runtime.sock";
    auto ln = ListenUnix(path_);
    EXPECT_TRUE(ln) << ln.error().message();
    if (ln) listen_ = std::move(*ln);
    thread_ = std::thread([this, reply = std::move(reply)] {
      // The accepted descriptor belongs to this lambda, so returning from it is what hangs up on
      // the client.
      auto c = Accept(Context(), listen_.get());
      if (!c) return;
      LineReader lines(c->get(), kMaxLine);
      auto req = lines.ReadLine(Context(), SteadyClock::now() + 20s);
      if (req) got_ = *req;
      (void)WriteAll(Context(), c->get(), reply);
    });
  }
  // The thread uses `listen_` and `got_`, so it is joined before the members are destroyed.
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    std::system(("rm -rf " + dir_).c_str());
  }
  const std::string& path() const { return path_; }
  // The request line it read (once the exchange is over).
  std::string got() {
    // Joining also makes the thread's write to `got_` visible here; the joinable test lets later
    // calls and the destructor skip a second join.
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  std::string dir_, path_;
  UniqueFd listen_;
  std::thread thread_;
  std::string got_;
};

TEST(ClientTest, Replies) {
  struct Case {
    std::string name;
    std::string reply;
    std::string err;  // empty: the reply is returned
  };
  Case cases[] = {
      {"attached",
       R"({"type":"attached","time":"2024-01-01T00:00:00Z","seat":"s"})"
       "\n",
       ""},
      {"error",
       R"({"type":"error","error":"seat s is closing","fatal":true})"
       "\n",
       "seat s is closing"},
      {"other type",
       R"({"type":"bound"})"
       "\n",
       "the runtime answered attach with \"bound\""},
      {"not an event", "ok\n",
       "the runtime sent a line that is not an event: json: "},
      {"hang-up", "", "EOF"},
  };
  // A peer serves a single connection, so each case gets its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.reply);
    auto cl = Dial(Context(), peer.path());
    ASSERT_TRUE(cl) << cl.error().message();
    auto ev = (*cl)->Attach("s", "th", "r1");
    // This waits for the peer's thread to end, so by the time Next is called below the connection
    // has been closed at the other end.
    EXPECT_EQ(peer.got(),
              R"({"op":"attach","seat":"s","thread":"th","resume":"r1"})");
    if (c.err.empty()) {
      ASSERT_TRUE(ev) << ev.error().message();
      EXPECT_EQ(ev->Seat, "s");
      // The runtime hung up after its reply: the end, not a parse error.
      auto end = (*cl)->Next();
      ASSERT_FALSE(end);
      EXPECT_TRUE(Is(end.error(), ErrEOF)) << end.error().message();
      continue;
    }
    ASSERT_FALSE(ev);
    // Only the start is compared, because the JSON parser's own wording follows "json: " in the
    // "not an event" case.
    EXPECT_EQ(ev.error().message().substr(0, c.err.size()), c.err);
  }
}

TEST(ClientTest, BindSendsTheBinding) {
  ScriptedPeer peer(R"({"type":"bound","thread":"c"})"
                    "\n");
  auto cl = Dial(Context(), peer.path());
  ASSERT_TRUE(cl) << cl.error().message();
  auto ev = (*cl)->Bind("s", Binding{.Thread = "c",
                                     .Resume = "c",
                                     .Archive = "abcdefgh",
                                     .ArchiveSeq = 3});
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(
      peer.got(),
      R"({"op":"bind","seat":"s","thread":"c","resume":"c","archive":"abcdefgh","archive_seq":3})");
  // An Error converts to true when it holds a failure, so false here means the first Close
  // succeeded; the second one and a later send both give ErrClosed.
  EXPECT_FALSE((*cl)->Close());
  EXPECT_TRUE(Is((*cl)->Close(), ErrClosed));
  EXPECT_TRUE(Is((*cl)->Prompt("x"), ErrClosed));
}

TEST(ClientTest, CloseWakesNext) {
  // Nothing is ever written from the other end of the pair, so only Close can end the reader's
  // Next.
  auto pair = UnixSocketPair();
  ASSERT_TRUE(pair);
  Client c(std::move(pair->first));
  std::thread reader([&] {
    auto ev = c.Next();
    EXPECT_FALSE(ev);
    if (!ev) {
      EXPECT_TRUE(Is(ev.error(), ErrClosed)) << ev.error().message();
    }
  });
  // Sending works while the reader may be waiting in Next, since the two take different mutexes.
  EXPECT_FALSE(c.Prompt("hi"));
  LineReader peer(pair->second.get(), kMaxLine);
  auto line = peer.ReadLine(Context(), SteadyClock::now() + 20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"op":"prompt","text":"hi"})");
  // Next returns ErrClosed whether Close comes while it waits or before it has started, so the
  // test does not depend on thread timing.
  EXPECT_FALSE(c.Close());
  reader.join();
}

TEST(ClientTest, PeerThatIsNotUnix) {
  // A TCP socket, never connected, is enough here: the check has to refuse it for not being a Unix
  // connection.
  UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(tcp.valid());
  EXPECT_EQ(peerIsUs(tcp.get()).message(), "not a Unix connection");
  auto pair = UnixSocketPair();
  ASSERT_TRUE(pair);
  // Both ends of the pair were made by this process, so the peer is the same user and no error is
  // expected.
  EXPECT_FALSE(peerIsUs(pair->first.get()));
}

}  // namespace
}  // namespace truvel::control
