// The real daemon and the real runtime as processes on a scratch folder, for
// the whole-process benchmarks of the message path. The binaries are found
// beside the benchmark's own build folder (../src/app).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/json.h"
#include "daemonclient/client.h"
#include "daemonclient/socket.h"
#include "daemonclient/wire.h"

// Runs the daemon and the runtime as child processes over a temporary folder and talks to the
// daemon through its socket. A Stack makes the folder and the client, Seat writes the files the
// runtime is pointed at, and StartDaemon has to succeed before Publish, because it fills in the
// tenant that goes into each payload. Destroying a Stack kills the processes it still holds and
// then deletes the folder, logs included.
extern char** environ;

namespace truvel::bench {

namespace dc = daemonclient;
using namespace std::chrono_literals;

// Two parent_path steps drop the file name and its folder: for /b/bench/x the result for "truvel"
// is /b/src/app/truvel.
inline std::string AppPath(const std::string& name) {
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "src" / "app" / name).string();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child process with its output appended to files.
class Child {
 public:
  // Starts the child at once. A failed spawn doesn't throw: it leaves pid_ at -1, which ok()
  // reports and which turns Signal and Wait into no-ops.
  Child(const std::string& bin, std::vector<std::string> args,
        const std::string& out, const std::string& err,
        const std::vector<std::string>& env = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The program path becomes argv[0]. This has to come before the pointers below are taken,
    // since inserting moves the strings they would point into.
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; e++) env_s.push_back(*e);
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(),
                    envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // A negative status_ means the child has not been reaped, so the pid still belongs to it.
    // After a successful Wait the number could be reused by another process, which must not be
    // killed. Waiting after the kill leaves no zombie.
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  bool ok() const { return pid_ > 0; }
  void Signal(int sig) const {
    if (pid_ > 0 && status_ < 0) kill(pid_, sig);
  }
  // Blocks until the child ends and keeps the result, so later calls return it without another
  // waitpid. Returns -1 when nothing was started or the wait fails.
  int Wait() {
    if (status_ >= 0 || pid_ <= 0) return status_;
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) return -1;
    // A normal exit gives its code, 0 to 255, and death by signal gives 128 plus the signal
    // number, as in a shell: SIGKILL, 9, becomes 137. Both are non-negative, which is what marks
    // the child as reaped.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A scratch folder with a daemon, a runtime and one exec seat.
class Stack {
 public:
  Stack() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/tvb.XXXXXX";
    dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 0700);
    sock = dir + "/run/d.sock";
    client = dc::New(sock);
    std::filesystem::create_directories(dir + "/seats");
    std::filesystem::create_directories(dir + "/ws");
  }
  ~Stack() {
    // The processes go before the folder they write to. Left to the members' own destructors, they
    // would be killed only after this body, when remove_all had already run.
    runtime.reset();
    daemon.reset();
    std::filesystem::remove_all(dir);
  }

  // Writes an executable worker script and a seat that runs it.
  void Seat(const std::string& name, const std::string& script) {
    // The script path is the same for each call, so a second Seat also replaces the script that
    // the first seat's file names.
    worker = dir + "/worker.sh";
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete before it is made executable.
    std::ofstream(worker) << script;
    chmod(worker.c_str(), 0755);
    std::string path = dir + "/seats/" + name + ".yaml";
    std::ofstream(path) << "version: 1\nseat: " << name
                        << "\nscope: bench\ndriver:\n  kind: exec\n  command: "
                        << worker << "\nworkspace: " << dir
                        << "/ws\nlimits:\n  turn_timeout: 1m\n"
                           "  max_turns_per_hour: 3600\nack_wait: 15s\n";
    chmod(path.c_str(), 0644);
  }

  // Polls Status up to 1000 times with 10 ms between tries, so it gives up after about 10 seconds
  // plus the time of the calls themselves.
  bool StartDaemon(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"daemon", "--socket", sock, "--data",
                                  dir + "/data"};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon = std::make_unique<Child>(AppPath("truvel"), args,
                                     dir + "/daemon.out", dir + "/daemon.err");
    for (int i = 0; i < 1000; i++) {
      if (auto st = client.Status(Context())) {
        tenant = st->Tenant;
        return true;
      }
      Sleep(Context(), 10ms);
    }
    return false;
  }
  // Returns as soon as the process is spawned, without waiting for its seat to connect.
  // XDG_STATE_HOME points its state into the scratch folder.
  void StartRuntime() {
    runtime = std::make_unique<Child>(
        AppPath("truvel-runtime"),
        std::vector<std::string>{"run", "--config-dir", dir + "/seats",
                                 "--socket", sock, "--no-control"},
        dir + "/runtime.out", dir + "/runtime.err",
        std::vector<std::string>{"XDG_STATE_HOME=" + dir + "/state"});
  }
  std::string RuntimeLog() const { return ReadFile(dir + "/runtime.err"); }

  // Publishes to the seat's inbox, for example seats.local.alpha.inbox for "alpha". The id travels
  // in Nats-Msg-Id, the header JetStream uses to recognise duplicates. Success is an empty Error.
  Error Publish(const std::string& seat, const std::string& id,
                const std::string& text) {
    Json p = {{"tenant", tenant}, {"env", "local"}, {"seat", seat},
              {"text", text}};
    dc::PublishRequest req;
    req.Subject = "seats.local." + seat + ".inbox";
    req.Data = dc::wire::Dump(p);
    req.Header = {{"Nats-Msg-Id", {id}}};
    req.Persist = true;
    auto r = client.Publish(Context(), req);
    return r ? Error() : r.error();
  }

  // Stored messages matching `filter` after `after`, waiting up to `wait`
  // for the first one.
  std::vector<dc::Event> Read(const std::string& filter, uint64_t after = 0,
                              Duration wait = Duration(0)) const {
    // Each call dials its own connection. A failed dial, write, read or parse also returns an
    // empty list, so callers can't tell it from no messages.
    std::vector<dc::Event> out;
    auto fd = dc::dial(Context(), sock);
    if (!fd) return out;
    std::string line = dc::wire::Dump(
        Json{{"op", "stream_read"},
             {"stream_read",
              {{"subject", filter},
               {"after", after},
               {"limit", 100000},
               {"wait_ns", int64_t(wait.count())}}}});
    line += "\n";
    if (WriteAll(Context(), fd->get(), line)) return out;
    LineReader r(fd->get(), 256 << 20);
    // The deadline is 30 seconds beyond the wait asked of the daemon, so that an answer sent at
    // the end of that wait still arrives.
    auto l = r.ReadLine(Context(), SteadyClock::now() + wait + 30s);
    if (!l) return out;
    auto j = dc::wire::Parse(*l);
    if (!j || !j->contains("events")) return out;
    for (const auto& e : (*j)["events"]) {
      dc::Event ev;
      // FromJson returns an error when it fails, so an event that can't be read is left out and
      // the rest are kept.
      if (!dc::FromJson(e, ev)) out.push_back(std::move(ev));
    }
    return out;
  }

  std::string dir, sock, tenant, worker;
  dc::Client client;
  std::unique_ptr<Child> daemon, runtime;
};

// The q-quantile (0..1) of `v`, which is sorted in place.
inline Duration Quantile(std::vector<Duration>& v, double q) {
  if (v.empty()) return Duration(0);
  std::sort(v.begin(), v.end());
  // With 100 values, q = 0.5 picks index 50, and q = 1 would give 100, which is capped at the last
  // index, 99.
  size_t i = std::min(v.size() - 1, size_t(q * double(v.size())));
  return v[i];
}

inline double Ms(Duration d) { return double(d.count()) / 1e6; }

}  // namespace truvel::bench
