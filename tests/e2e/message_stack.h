// The real daemon and the real runtime as processes on a scratch folder,
// with seats whose workers are the scripts of tests/kit/agents: what the
// message tests drive and look at.
#pragma once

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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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

namespace truvel::e2e {

namespace dc = daemonclient;
using namespace std::chrono_literals;

inline std::string BinPath(const std::string& name) {
  return std::string(TRUVEL_BINARY_DIR) + "/src/app/" + name;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child process, its output in files. Killed (SIGKILL) if still running
// when dropped.
class Child {
 public:
  Child(const std::string& bin, const std::vector<std::string>& args,
        const std::string& out, const std::string& err,
        const std::vector<std::string>& env = {})
      : out_(out), err_(err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> argv_s{bin};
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
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(),
                         envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "spawn " << bin;
    if (rc != 0) pid_ = -1;
    if (pid_ > 0) pidfd_ = int(syscall(SYS_pidfd_open, pid_, 0));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait(30s);
    }
    if (pidfd_ >= 0) close(pidfd_);
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) const {
    if (pid_ > 0 && status_ < 0) kill(pid_, sig);
  }
  // The exit status (128+signal when killed), or -1 if it still runs after
  // `limit`.
  int Wait(Duration limit = 60s) {
    if (status_ >= 0 || pid_ <= 0) return status_;
    pollfd p{pidfd_, POLLIN, 0};
    int ms = int(
        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    if (poll(&p, 1, ms) <= 0) return -1;
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) return -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int status_ = -1;
};

// One stored message as the daemon reads its stream back.
struct Stored {
  uint64_t seq = 0;
  std::string subject;
  std::string msg_id;
  std::string data;
  Json json;  // data read as JSON, when it is
};

class Stack : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvm.XXXXXX";
    dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 0700);
    sock = dir + "/run/d.sock";
    client = dc::New(sock);
    std::filesystem::create_directories(dir + "/seats");
    std::filesystem::create_directories(dir + "/ws");
  }
  void TearDown() override {
    runtime.reset();
    daemon.reset();
    if (::testing::Test::HasFailure()) {
      std::cerr << "---- runtime log\n" << ReadFile(dir + "/runtime.err");
    }
    std::filesystem::remove_all(dir);
  }

  void StartDaemon(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"daemon", "--socket", sock, "--data",
                                  dir + "/data"};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon = std::make_unique<Child>(BinPath("truvel"), args,
                                     dir + "/daemon.out", dir + "/daemon.err");
    ASSERT_TRUE(testkit::Eventually([&] { return bool(client.Status(Context())); }))
        << ReadFile(dir + "/daemon.err");
    auto st = client.Status(Context());
    ASSERT_TRUE(st);
    tenant = st->Tenant;
  }

  // A seat whose exec worker is tests/kit/agents/<agent> with `args`;
  // `more` adds manifest lines at the top level.
  void Seat(const std::string& name, const std::string& agent,
            const std::vector<std::string>& args = {},
            const std::string& more = "", int per_hour = 3600) {
    std::string yaml = "version: 1\nseat: " + name +
                       "\nscope: test\ndriver:\n  kind: exec\n  command: " +
                       testkit::Agent(agent) + "\n";
    if (!args.empty()) {
      yaml += "  args: [";
      for (size_t i = 0; i < args.size(); i++) {
        yaml += (i ? ", " : "") + Json(args[i]).dump();
      }
      yaml += "]\n";
    }
    yaml += "workspace: " + dir + "/ws\nlimits:\n  turn_timeout: 1m\n"
            "  max_turns_per_hour: " + std::to_string(per_hour) +
            "\nack_wait: 15s\n" + more;
    std::string path = dir + "/seats/" + name + ".yaml";
    std::ofstream(path) << yaml;
    chmod(path.c_str(), 0644);
  }

  void StartRuntime() {
    runtime = std::make_unique<Child>(
        BinPath("truvel-runtime"),
        std::vector<std::string>{"run", "--config-dir", dir + "/seats",
                                 "--socket", sock, "--no-control",
                                 "--log-level", "debug"},
        dir + "/runtime.out", dir + "/runtime.err",
        std::vector<std::string>{"XDG_STATE_HOME=" + dir + "/state"});
  }
  // SIGTERM and the exit status.
  int StopRuntime() {
    if (!runtime) return 0;
    runtime->Signal(SIGTERM);
    int st = runtime->Wait(60s);
    runtime.reset();
    return st;
  }
  std::string RuntimeLog() const { return ReadFile(dir + "/runtime.err"); }

  // Puts a message into a seat's inbox as the user would.
  void Publish(const std::string& seat, const std::string& id,
               const std::string& text) {
    Json p = {{"tenant", tenant}, {"env", "local"}, {"seat", seat},
              {"text", text}};
    dc::PublishRequest req;
    req.Subject = "seats.local." + seat + ".inbox";
    req.Data = dc::wire::Dump(p);
    req.Header = {{"Nats-Msg-Id", {id}}};
    req.Persist = true;
    auto r = client.Publish(Context(), req);
    ASSERT_TRUE(r) << r.error().message();
  }

  // `truvel send` as the user runs it; its exit status, stdout in *out.
  int Send(const std::vector<std::string>& args, std::string* out) {
    static int n = 0;
    std::string base = dir + "/send" + std::to_string(++n);
    std::vector<std::string> a{"send", "--socket", sock};
    a.insert(a.end(), args.begin(), args.end());
    Child c(BinPath("truvel"), a, base + ".out", base + ".err");
    int st = c.Wait(120s);
    *out = c.Out();
    return st;
  }

  // The stored messages whose subject matches `filter`.
  std::vector<Stored> Read(const std::string& filter) const {
    std::vector<Stored> out;
    auto fd = dc::dial(Context(), sock);
    if (!fd) return out;
    std::string line = dc::wire::Dump(
        Json{{"op", "stream_read"},
             {"stream_read",
              {{"subject", filter}, {"after", 0}, {"limit", 100000}}}});
    line += "\n";
    if (WriteAll(Context(), fd->get(), line)) return out;
    LineReader r(fd->get(), 256 << 20);
    auto l = r.ReadLine(Context(), SteadyClock::now() + 30s);
    if (!l) return out;
    auto j = dc::wire::Parse(*l);
    if (!j || !j->contains("events")) return out;
    for (const auto& e : (*j)["events"]) {
      dc::Event ev;
      if (dc::FromJson(e, ev)) continue;
      Stored s{.seq = ev.Seq, .subject = ev.Subject, .msg_id = ev.MsgID(),
               .data = ev.Data};
      if (auto pj = ParseJson(ev.Data)) s.json = *pj;
      out.push_back(std::move(s));
    }
    return out;
  }

  // The answers (".done" and ".blocked") stored for seat `seat`.
  std::vector<Stored> Answers(const std::string& seat) const {
    auto done = Read("seats.local." + seat + ".done");
    auto blocked = Read("seats.local." + seat + ".blocked");
    done.insert(done.end(), blocked.begin(), blocked.end());
    return done;
  }

  std::string dir, sock, tenant;
  dc::Client client;
  std::unique_ptr<Child> daemon, runtime;
};

}  // namespace truvel::e2e
