// truvel-runtime run against the real truvel daemon, both as processes: the
// seats' sessions open and show, their status reaches the daemon's stream,
// SIGTERM ends the runtime with "offline" said, and a daemon that is killed
// and started again gets every seat's session back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/json.h"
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

std::string Bin(const std::string& name) {
  return std::string(TRUVEL_BINARY_DIR) + "/src/app/" + name;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child process with its output in files.
class Child {
 public:
  Child(const std::string& dir, const std::string& name,
        const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env)
      : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_s{program};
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
    int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(),
                         envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "spawn " << program;
    if (rc != 0) pid_ = -1;
    pidfd_ = int(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait(30s);
    }
    if (pidfd_ >= 0) close(pidfd_);
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status (128+signal when killed), or -1 while it still runs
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
  std::string Out() const { return Slurp(out_); }
  std::string Err() const { return Slurp(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int status_ = -1;
};

template <class F>
bool Eventually(F pred, Duration limit = 30s) {
  return truvel::testkit::Eventually(pred, limit);
}

class RunWithDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvr.XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/run/d.sock";
    client_ = dc::New(socket_);
    std::filesystem::create_directories(dir_ + "/seats");
    std::filesystem::create_directories(dir_ + "/ws");
    for (const char* seat : {"alpha", "beta"}) {
      std::ofstream(dir_ + "/seats/" + seat + ".yaml")
          << "version: 1\nseat: " << seat
          << "\nscope: tests\ndriver:\n  kind: exec\n  command: "
          << TRUVEL_SOURCE_DIR << "/tests/kit/agents/echo_stdin.sh\n"
          << "workspace: " << dir_ << "/ws\n";
    }
  }
  void TearDown() override {
    runtime_.reset();
    daemon_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartDaemon() {
    daemon_ = std::make_unique<Child>(
        dir_, "daemon" + std::to_string(++starts_), Bin("truvel"),
        std::vector<std::string>{"daemon", "--socket", socket_, "--data",
                                 dir_ + "/data"},
        env());
    ASSERT_TRUE(Eventually([&] { return bool(client_.Status(Context())); }))
        << daemon_->Err();
  }
  void StartRuntime() {
    runtime_ = std::make_unique<Child>(
        dir_, "runtime", Bin("truvel-runtime"),
        std::vector<std::string>{"run", "--config-dir", dir_ + "/seats",
                                 "--socket", socket_, "--no-control"},
        env());
  }
  std::vector<std::string> env() const {
    return {"TRUVEL_SOCKET=" + socket_, "XDG_STATE_HOME=" + dir_ + "/state",
            "XDG_RUNTIME_DIR=" + dir_ + "/xdg"};
  }
  // The seats with an open session, as the daemon tells them.
  std::set<std::string> OpenSeats() {
    std::set<std::string> seats;
    auto st = client_.Status(Context());
    if (!st) return seats;
    for (auto& s : st->Sessions) seats.insert(s.Seat);
    return seats;
  }
  bool BothOpen() {
    return OpenSeats() == std::set<std::string>{"alpha", "beta"};
  }
  // The newest status of `seat` in the daemon's stream, as JSON text.
  std::string Status(const std::string& seat) {
    auto fd = dc::dial(Context(), socket_);
    if (!fd) return "";
    std::string line = dc::wire::Dump(
        Json{{"op", "stream_read"},
             {"stream_read",
              {{"subject", "seats.local." + seat + ".status"},
               {"after", 0},
               {"limit", 1000}}}});
    line += "\n";
    if (truvel::WriteAll(Context(), fd->get(), line)) return "";
    truvel::LineReader r(fd->get(), 16 << 20);
    auto l = r.ReadLine(Context(), SteadyClock::now() + 30s);
    if (!l) return "";
    auto j = dc::wire::Parse(*l);
    if (!j || !j->contains("events") || (*j)["events"].empty()) return "";
    // Data travels as base64 on the wire.
    std::string b64 = (*j)["events"].back().value("data", std::string());
    auto raw = truvel::Base64Decode(b64);
    return raw ? *raw : "";
  }
  std::unique_ptr<Child> Command(const std::string& name,
                                 const std::string& program,
                                 const std::vector<std::string>& args) {
    auto c = std::make_unique<Child>(dir_, name, program, args, env());
    EXPECT_EQ(c->Wait(), 0) << c->Err();
    return c;
  }

  std::string dir_, socket_;
  dc::Client client_;
  std::unique_ptr<Child> daemon_, runtime_;
  int starts_ = 0;
};

TEST_F(RunWithDaemon, SessionsOpenStatusFlowsAndSigtermSaysOffline) {
  StartDaemon();
  StartRuntime();
  ASSERT_TRUE(Eventually([&] { return BothOpen(); })) << runtime_->Err();

  auto status = Command("status", Bin("truvel"), {"status"});
  EXPECT_NE(status->Out().find("alpha"), std::string::npos) << status->Out();
  EXPECT_NE(status->Out().find("beta"), std::string::npos) << status->Out();
  auto seats = Command("seats", Bin("truvel-runtime"),
                       {"seats", "--config-dir", dir_ + "/seats"});
  for (const char* s : {"alpha", "beta"}) {
    std::string out = seats->Out();
    size_t row = out.find(std::string("\n") + s + " ");
    ASSERT_NE(row, std::string::npos) << out;
    std::string line = out.substr(row + 1, out.find('\n', row + 1) - row - 1);
    EXPECT_NE(line.find(" open "), std::string::npos) << line;
  }

  for (const char* s : {"alpha", "beta"}) {
    ASSERT_TRUE(Eventually([&] {
      return Status(s).find("\"state\":\"idle\"") != std::string::npos;
    })) << s;
    std::string st = Status(s);
    EXPECT_EQ(st.rfind("{\"tenant\":", 0), 0u) << st;
    EXPECT_NE(st.find("\"env\":\"local\",\"seat\":\"" + std::string(s) +
                      "\",\"state\":\"idle\",\"since\":\""),
              std::string::npos)
        << st;
  }

  runtime_->Signal(SIGTERM);
  EXPECT_EQ(runtime_->Wait(), 0) << runtime_->Err();
  for (const char* s : {"alpha", "beta"}) {
    EXPECT_NE(Status(s).find("\"state\":\"offline\""), std::string::npos)
        << Status(s);
  }
  EXPECT_TRUE(Eventually([&] { return OpenSeats().empty(); }));

  std::string err = runtime_->Err();
  std::istringstream lines(err);
  for (std::string l; std::getline(lines, l);) {
    EXPECT_EQ(l.rfind("time=", 0), 0u) << l;
  }
  EXPECT_NE(err.find("msg=\"seat closed\" seat=alpha"), std::string::npos);
  EXPECT_NE(err.find("msg=\"supervisor stopped\""), std::string::npos);
}

TEST_F(RunWithDaemon, SeatsReopenTheirSessionsWhenTheDaemonComesBack) {
  StartDaemon();
  StartRuntime();
  ASSERT_TRUE(Eventually([&] { return BothOpen(); })) << runtime_->Err();
  daemon_->Signal(SIGKILL);
  ASSERT_EQ(daemon_->Wait(), 128 + SIGKILL);
  ASSERT_TRUE(Eventually([&] {
    return runtime_->Err().find("seat session lost: reopening") !=
           std::string::npos;
  })) << runtime_->Err();
  StartDaemon();
  ASSERT_TRUE(Eventually([&] { return BothOpen(); }, 60s)) << runtime_->Err();
  runtime_->Signal(SIGTERM);
  EXPECT_EQ(runtime_->Wait(), 0) << runtime_->Err();
}

}  // namespace
