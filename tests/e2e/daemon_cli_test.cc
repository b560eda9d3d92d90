// The real `truvel` binary: the daemon as a process (killed with SIGKILL in
// the middle of a stream of publishes, then restarted), and the client
// commands as a user runs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "daemonclient/client.h"
#include "daemonclient/socket.h"
#include "daemonclient/wire.h"
#include "kit/wait.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

namespace dc = truvel::daemonclient;
using dc::Json;
using truvel::Context;
using truvel::Duration;
using truvel::SteadyClock;

std::string TruvelPath() {
  return std::string(TRUVEL_BINARY_DIR) + "/src/app/truvel";
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child process of the truvel binary, its output in files.
class Proc {
 public:
  Proc(const std::string& dir, const std::string& name,
       const std::vector<std::string>& args,
       const std::vector<std::string>& env = {})
      : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_s{TruvelPath()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; e++) {
      std::string kv(*e);
      bool replaced = false;
      for (const auto& x : env) {
        if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) {
          replaced = true;
        }
      }
      if (!replaced) env_s.push_back(kv);
    }
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv_s[0].c_str(), &fa, nullptr, argv.data(),
                         envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "spawn " << argv_s[0];
    if (rc != 0) pid_ = -1;
    pidfd_ = int(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Proc() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait(30s);
    }
    if (pidfd_ >= 0) close(pidfd_);
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status (128+signal when killed), or -1 if it is still running
  // after `limit`.
  int Wait(Duration limit = 60s) {
    if (status_ >= 0) return status_;
    pollfd p{pidfd_, POLLIN, 0};
    int ms = int(
        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    if (poll(&p, 1, ms) <= 0) return -1;
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) return -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  std::string Out() const { return ReadAll(out_); }
  std::string Err() const { return ReadAll(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int status_ = -1;
};

template <class F>
bool Eventually(F pred, Duration limit = std::chrono::seconds(30)) {
  return truvel::testkit::Eventually(pred, limit);
}

// Our stream_read, raw.
Json StreamRead(const std::string& socket, const std::string& filter) {
  auto fd = dc::dial(Context(), socket);
  if (!fd) return Json();
  std::string line = dc::wire::Dump(Json{
      {"op", "stream_read"},
      {"stream_read", {{"subject", filter}, {"after", 0}, {"limit", 10000}}}});
  line += "\n";
  if (truvel::WriteAll(Context(), fd->get(), line)) return Json();
  truvel::LineReader r(fd->get(), 64 << 20);
  auto l = r.ReadLine(Context(), SteadyClock::now() + 30s);
  if (!l) return Json();
  auto j = dc::wire::Parse(*l);
  return j ? *j : Json();
}

class TruvelDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tve.XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/run/d.sock";
    client_ = dc::New(socket_);
  }
  void TearDown() override {
    daemon_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartDaemon(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"daemon", "--socket", socket_, "--data",
                                  dir_ + "/data"};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon_ = std::make_unique<Proc>(dir_, "daemon" + std::to_string(++starts_),
                                     args);
    ASSERT_TRUE(Eventually([&] { return bool(client_.Status(Context())); }))
        << daemon_->Err();
  }

  // A client command against our daemon.
  std::unique_ptr<Proc> Run(const std::string& name,
                            const std::vector<std::string>& args) {
    return std::make_unique<Proc>(
        dir_, name, args, std::vector<std::string>{"TRUVEL_SOCKET=" + socket_});
  }

  std::string dir_, socket_;
  dc::Client client_;
  std::unique_ptr<Proc> daemon_;
  int starts_ = 0;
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

TEST_F(TruvelDaemonTest, KillNineLosesNothingAnswered) {
  StartDaemon();
  // Before the crash: some messages settled, some out unacknowledged.
  auto session = client_.OpenSession(Context(), {"seat", "", "", 0, "alpha"});
  ASSERT_TRUE(session) << session.error().message();
  std::set<std::string> settled, unsettled;
  for (int i = 0; i < 6; i++) {
    ASSERT_TRUE(client_.Publish(Context(), Inbox("pre-" + std::to_string(i))));
  }
  for (int i = 0; i < 4; i++) {
    auto ev = client_.Pull(Context(), "alpha", 10s);
    ASSERT_TRUE(ev && *ev);
    if (i % 2 == 0) {
      ASSERT_FALSE(client_.Ack(Context(), (*ev)->AckID, "ack"));
      settled.insert((*ev)->MsgID());
    } else {
      unsettled.insert((*ev)->MsgID());
    }
  }
  unsettled.insert({"pre-4", "pre-5"});

  // A stream of publishes from several clients; the daemon dies in the
  // middle of it.
  std::mutex mu;
  std::map<std::string, uint64_t> answered;  // id -> seq the daemon gave
  std::set<std::string> tried;
  std::atomic<int> oks{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pubs;
  for (int c = 0; c < 8; c++) {
    pubs.emplace_back([&, c] {
      for (int n = 0; !stop; n++) {
        std::string id = "c" + std::to_string(c) + "-" + std::to_string(n);
        {
          std::lock_guard l(mu);
          tried.insert(id);
        }
        auto r = client_.Publish(Context(), Inbox(id));
        if (!r) return;  // the daemon is gone
        std::lock_guard l(mu);
        answered[id] = r->Seq;
        oks++;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return oks >= 200; }, 60s));
  daemon_->Signal(SIGKILL);
  EXPECT_EQ(daemon_->Wait(), 128 + SIGKILL);
  stop = true;
  for (auto& t : pubs) t.join();
  EXPECT_FALSE(session.value()->Close());

  StartDaemon();
  // Every answered publish is stored, once, at the sequence it was given.
  Json r = StreamRead(socket_, "seats.local.alpha.inbox");
  std::map<std::string, int> copies;
  std::map<std::string, uint64_t> seq_of;
  for (const auto& e : r.value("events", Json::array())) {
    dc::Event ev;
    ASSERT_FALSE(dc::FromJson(e, ev));
    copies[ev.MsgID()]++;
    seq_of[ev.MsgID()] = ev.Seq;
  }
  for (const auto& [id, seq] : answered) {
    EXPECT_EQ(copies[id], 1) << id;
    EXPECT_EQ(seq_of[id], seq) << id;
  }
  for (const auto& [id, n] : copies) EXPECT_EQ(n, 1) << id;
  // Sending again what was never answered stores each at most once.
  for (const auto& id : tried) {
    if (!answered.count(id)) {
      auto again = client_.Publish(Context(), Inbox(id));
      ASSERT_TRUE(again) << again.error().message();
    }
  }
  r = StreamRead(socket_, "seats.local.alpha.inbox");
  copies.clear();
  for (const auto& e : r.value("events", Json::array())) {
    dc::Event ev;
    ASSERT_FALSE(dc::FromJson(e, ev));
    copies[ev.MsgID()]++;
  }
  for (const auto& id : tried) EXPECT_EQ(copies[id], 1) << id;

  // Every unsettled inbox message comes again; the settled ones do not.
  auto again = client_.OpenSession(Context(), {"seat", "", "", 0, "alpha"});
  ASSERT_TRUE(again) << again.error().message();
  std::set<std::string> delivered;
  std::map<std::string, uint64_t> count_of;
  for (;;) {
    auto ev = client_.Pull(Context(), "alpha", 500ms);
    ASSERT_TRUE(ev) << ev.error().message();
    if (!*ev) break;
    EXPECT_TRUE(delivered.insert((*ev)->MsgID()).second) << (*ev)->MsgID();
    count_of[(*ev)->MsgID()] = (*ev)->Delivered;
    ASSERT_FALSE(client_.Ack(Context(), (*ev)->AckID, "ack"));
  }
  for (const auto& id : settled) EXPECT_EQ(delivered.count(id), 0u) << id;
  for (const auto& id : unsettled) EXPECT_EQ(delivered.count(id), 1u) << id;
  for (const auto& [id, seq] : answered)
    EXPECT_EQ(delivered.count(id), 1u) << id;
  // Those that were out before the crash count their earlier delivery.
  EXPECT_EQ(count_of["pre-1"], 2u);
  EXPECT_EQ(count_of["pre-4"], 1u);
  EXPECT_FALSE(again.value()->Close());

  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Err();
  struct stat st;
  EXPECT_NE(lstat(socket_.c_str(), &st), 0) << "socket removed at exit";
}

TEST_F(TruvelDaemonTest, SendWaitsForAnAnswerAndEventsListsIt) {
  StartDaemon();
  // No runtime: the message is stored, no answer comes.
  auto start = SteadyClock::now();
  auto send = Run("send1", {"send", "alpha", "--wait", "5s", "hello"});
  EXPECT_EQ(send->Wait(), 1) << send->Err();
  Duration took = SteadyClock::now() - start;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 30s);
  std::string id = send->Out();
  ASSERT_EQ(id.size(), 33u) << id;  // 32 hex digits and a line feed
  id.pop_back();
  EXPECT_EQ(send->Err(), "truvel: seat \"alpha\" did not answer message " + id +
                             " within 5s\n");

  auto events = Run("events1", {"events"});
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
  auto session =
      client_.OpenSession(Context(), {"seat", "", "", 0, "alpha"});
  ASSERT_TRUE(session) << session.error().message();
  dc::Client seat = dc::New((*session)->Info.Socket);
  for (const auto& c : cases) {
    std::string mid = "m-" + c.kind;
    auto s = Run("send-" + c.kind, {"send", "alpha", "--msg-id", mid, "--wait",
                                    "60s", "are", "you", "there"});
    ASSERT_TRUE(Eventually([&] {
      Json r = StreamRead(socket_, "seats.local.alpha.inbox");
      for (const auto& e : r.value("events", Json::array())) {
        dc::Event ev;
        if (!dc::FromJson(e, ev) && ev.MsgID() == mid) return true;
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
    EXPECT_EQ(s->Out(), mid + "\nyes, " + c.kind + "\n");
  }

  auto status = Run("status1", {"status", "--json"});
  EXPECT_EQ(status->Wait(), 0) << status->Err();
  auto st = dc::wire::Parse(status->Out());
  ASSERT_TRUE(st) << status->Out();
  EXPECT_EQ((*st)["network"], "embedded");
  EXPECT_EQ((*st)["env"], "local");
}

// Following the stream outlives a restart of the daemon: it says so on
// standard error, reconnects, and goes on after the last message printed.
TEST_F(TruvelDaemonTest, EventsFollowGoesOnAcrossARestart) {
  StartDaemon();
  ASSERT_TRUE(client_.Publish(Context(), Inbox("before")));
  auto follow = Run("follow", {"events", "--follow"});
  ASSERT_TRUE(Eventually(
      [&] { return follow->Out().find(" before ") != std::string::npos; }));
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->Wait(), 0);
  ASSERT_TRUE(Eventually(
      [&] { return follow->Err().find("trying again in") != std::string::npos; }));
  StartDaemon();
  ASSERT_TRUE(client_.Publish(Context(), Inbox("after")));
  ASSERT_TRUE(Eventually(
      [&] { return follow->Out().find(" after ") != std::string::npos; }))
      << follow->Out() << follow->Err();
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
      {{"status", "--bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"status"}, 1, "truvel: no daemon answers at "},
      {{"events"}, 1, "truvel: no daemon answers at "},
  };
  for (const auto& c : cases) {
    auto p = Run("usage", c.args);
    EXPECT_EQ(p->Wait(), c.status) << testing::PrintToString(c.args);
    EXPECT_TRUE(p->Err().starts_with(c.err_prefix))
        << testing::PrintToString(c.args) << ": " << p->Err();
  }
  auto help = Run("help", {"help"});
  EXPECT_EQ(help->Wait(), 0);
  EXPECT_NE(help->Out().find("truvel daemon [--socket PATH]"),
            std::string::npos);
}

}  // namespace

namespace {

TEST_F(TruvelDaemonTest, OneDaemonPerSocketAndPerDataFolder) {
  StartDaemon();
  auto same_data = std::make_unique<Proc>(
      dir_, "second",
      std::vector<std::string>{"daemon", "--socket", dir_ + "/run/other.sock",
                               "--data", dir_ + "/data"});
  EXPECT_EQ(same_data->Wait(), 1);
  EXPECT_EQ(same_data->Err(), "truvel: " + dir_ +
                                  "/data: another truvel daemon uses this "
                                  "data folder\n");
  auto same_socket = std::make_unique<Proc>(
      dir_, "third",
      std::vector<std::string>{"daemon", "--socket", socket_, "--data",
                               dir_ + "/data2"});
  EXPECT_EQ(same_socket->Wait(), 1);
  EXPECT_EQ(same_socket->Err(),
            "truvel: " + socket_ + ": a daemon is already answering there\n");
  // The first one is unharmed.
  EXPECT_TRUE(client_.Status(Context()));
}

}  // namespace
