// The real `truvel daemon --nats`: two daemons sharing one JetStream server
// as two machines would, and a daemon killed with SIGKILL in the middle of
// publishes. Skipped when nats-server is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "daemon/nats_server_fixture.h"
#include "daemonclient/client.h"
#include "daemonclient/socket.h"
#include "daemonclient/wire.h"
#include "kit/wait.h"

using namespace std::chrono_literals;

namespace {

namespace dc = truvel::daemonclient;
using dc::Json;
using truvel::Context;
using truvel::SteadyClock;

// A `truvel daemon` on a NATS server, its output in the test's folder.
class Daemon {
 public:
  Daemon(const std::string& dir, const std::string& name,
         const std::string& nats_url)
      : socket_(dir + "/" + name + ".sock"), client_(dc::New(socket_)) {
    std::string truvel = std::string(TRUVEL_BINARY_DIR) + "/src/app/truvel";
    std::string err = dir + "/" + name + ".err";
    std::string data = dir + "/" + name + ".data";
    std::vector<std::string> args{truvel,       "daemon", "--socket", socket_,
                                  "--data",     data,     "--nats",   nats_url,
                                  "--ack-wait", "2s"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, err.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, truvel.c_str(), &fa, nullptr, argv.data(),
                    environ) != 0) {
      pid_ = 0;
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Daemon() { Kill(SIGTERM); }

  bool Ready() {
    return pid_ > 0 &&
           truvel::testkit::Eventually(
               [&] { return bool(client_.Status(Context())); }, 30s);
  }
  void Kill(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = 0;
  }
  dc::Client& client() { return client_; }

  // The message ids of the stream's messages on `filter`, with their count.
  std::map<std::string, int> Ids(const std::string& filter) {
    std::map<std::string, int> ids;
    auto fd = dc::dial(Context(), socket_);
    if (!fd) return ids;
    std::string line = dc::wire::Dump(
        Json{{"op", "stream_read"},
             {"stream_read",
              {{"subject", filter}, {"after", 0}, {"limit", 10000}}}});
    line += "\n";
    if (truvel::WriteAll(Context(), fd->get(), line)) return ids;
    truvel::LineReader r(fd->get(), 64 << 20);
    auto l = r.ReadLine(Context(), SteadyClock::now() + 30s);
    if (!l) return ids;
    auto j = dc::wire::Parse(*l);
    if (!j) return ids;
    for (const auto& e : j->value("events", Json::array())) {
      dc::Event ev;
      if (!dc::FromJson(e, ev)) ids[ev.MsgID()]++;
    }
    return ids;
  }

 private:
  std::string socket_;
  dc::Client client_;
  pid_t pid_ = 0;
};

dc::PublishRequest Inbox(const std::string& id) {
  dc::PublishRequest p;
  p.Seat = "alpha";
  p.Subject = "seats.local.alpha.inbox";
  p.Data = "payload of " + id;
  p.Header = {{"Nats-Msg-Id", {id}}};
  p.Persist = true;
  return p;
}

class NatsDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (truvel::daemon::testing::FindNatsServer().empty()) {
      GTEST_SKIP() << "no nats-server";
    }
    char tmpl[] = "/tmp/tvnd.XXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_TRUE(nats_.Start());
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Daemon> Start(const std::string& name) {
    auto d = std::make_unique<Daemon>(dir_, name, nats_.url());
    EXPECT_TRUE(d->Ready()) << name << " did not start";
    return d;
  }

  std::string dir_;
  truvel::daemon::testing::NatsServer nats_;
};

TEST_F(NatsDaemonTest, TwoDaemonsShareOneStreamExactlyOnce) {
  auto a = Start("a");
  auto b = Start("b");
  ASSERT_TRUE(a->client().Publish(Context(), Inbox("m1")));
  bool dup = false;
  ASSERT_TRUE(b->client().Publish(Context(), Inbox("m1"), &dup));
  EXPECT_TRUE(dup) << "the same id through the other daemon is a duplicate";

  // Sent through a, served through b, once.
  auto session =
      b->client().OpenSession(Context(), {"seat", "", "", 0, "alpha"});
  ASSERT_TRUE(session) << session.error().message();
  auto ev = b->client().Pull(Context(), "alpha", 10s);
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->MsgID(), "m1");
  EXPECT_EQ((*ev)->Delivered, 1u);
  ASSERT_FALSE(b->client().Ack(Context(), (*ev)->AckID, "ack"));
  auto none = b->client().Pull(Context(), "alpha", 300ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // An answer published through b is visible through both.
  dc::PublishRequest answer;
  answer.Seat = "alpha";
  answer.Subject = "seats.local.alpha.outbox";
  answer.Data = "done";
  answer.Header = {{"Nats-Msg-Id", {"answer-1"}}};
  answer.Persist = true;
  ASSERT_TRUE(b->client().Publish(Context(), answer));
  for (Daemon* d : {a.get(), b.get()}) {
    auto ids = d->Ids("seats.local.alpha.>");
    EXPECT_EQ(ids["m1"], 1);
    EXPECT_EQ(ids["answer-1"], 1);
  }
  EXPECT_FALSE(session.value()->Close());
}

TEST_F(NatsDaemonTest, KillNineLosesNothingAnswered) {
  auto d = Start("d");
  std::mutex mu;
  std::map<std::string, uint64_t> answered;
  std::vector<std::string> tried;
  std::atomic<int> oks{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pubs;
  for (int c = 0; c < 4; c++) {
    pubs.emplace_back([&, c] {
      for (int n = 0; !stop; n++) {
        std::string id = "c" + std::to_string(c) + "-" + std::to_string(n);
        {
          std::lock_guard l(mu);
          tried.push_back(id);
        }
        auto r = d->client().Publish(Context(), Inbox(id));
        if (!r) return;  // the daemon is gone
        std::lock_guard l(mu);
        answered[id] = r->Seq;
        oks++;
      }
    });
  }
  ASSERT_TRUE(truvel::testkit::Eventually([&] { return oks >= 100; }, 60s));
  d->Kill(SIGKILL);
  stop = true;
  for (auto& t : pubs) t.join();

  d = Start("d");
  auto ids = d->Ids("seats.local.alpha.inbox");
  for (const auto& [id, seq] : answered) EXPECT_EQ(ids[id], 1) << id;
  for (const auto& [id, n] : ids) EXPECT_EQ(n, 1) << id;
  // Sending again what was never answered stores each at most once.
  for (const auto& id : tried) {
    if (!answered.count(id)) {
      auto again = d->client().Publish(Context(), Inbox(id));
      ASSERT_TRUE(again) << again.error().message();
    }
  }
  ids = d->Ids("seats.local.alpha.inbox");
  for (const auto& id : tried) EXPECT_EQ(ids[id], 1) << id;

  // Every message comes to the seat once.
  auto session =
      d->client().OpenSession(Context(), {"seat", "", "", 0, "alpha"});
  ASSERT_TRUE(session) << session.error().message();
  std::map<std::string, int> delivered;
  for (;;) {
    auto ev = d->client().Pull(Context(), "alpha", 500ms);
    ASSERT_TRUE(ev) << ev.error().message();
    if (!*ev) break;
    delivered[(*ev)->MsgID()]++;
    ASSERT_FALSE(d->client().Ack(Context(), (*ev)->AckID, "ack"));
  }
  for (const auto& id : tried) EXPECT_EQ(delivered[id], 1) << id;
  EXPECT_FALSE(session.value()->Close());
}

}  // namespace
