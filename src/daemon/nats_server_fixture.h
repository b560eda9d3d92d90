// A nats-server with JetStream for the tests, on a free loopback port with
// its store in a scratch folder, stopped by pid. Tests skip when the
// program is missing.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"

extern char** environ;

namespace truvel::daemon::testing {

inline std::string FindNatsServer() {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/nats-server";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

inline bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class NatsServer {
 public:
  NatsServer() {
    char tmpl[] = "/tmp/tvnats.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~NatsServer() {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  // Starts the server (again on the same port and store after a Stop).
  // `cluster` are the extra arguments of a cluster node.
  bool Start(const std::vector<std::string>& cluster = {}) {
    std::string prog = FindNatsServer();
    if (prog.empty()) return false;
    // The first start lets the server pick its port and say which in a
    // ports file, so that tests running at once never race for one; a
    // restart takes the same port again.
    const bool pick = port_ == 0;
    std::string port = pick ? "-1" : std::to_string(port_);
    std::string sd = dir_ + "/js";
    std::vector<std::string> args{prog, "-js",       "-sd", sd,
                                  "-a", "127.0.0.1", "-p",  port};
    if (pick) {
      args.push_back("--ports_file_dir");
      args.push_back(dir_);
    }
    args.insert(args.end(), cluster.begin(), cluster.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its log goes to the scratch folder, out of the tests' output.
    std::string log = dir_ + "/server.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc =
        posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = 0;
      return false;
    }
    // Ready once it takes connections; a generous bound for slow machines.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (pick && port_ == 0) port_ = PortFromFile();
      if (port_ != 0 && PortOpen(port_)) return true;
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = 0;
  }

  std::string url() const {
    return "nats://127.0.0.1:" + std::to_string(port_);
  }
  void set_port(int port) { port_ = port; }

 private:
  // The client port in the ports file this server writes once it listens
  // ({"client":["nats://127.0.0.1:PORT"],...}); 0 while there is none.
  int PortFromFile() const {
    auto read =
        ReadFile(dir_ + "/nats-server_" + std::to_string(pid_) + ".ports");
    if (!read) return 0;
    const std::string& text = *read;
    const std::string mark = "nats://127.0.0.1:";
    size_t at = text.find(mark);
    if (at == std::string::npos) return 0;
    return std::atoi(text.c_str() + at + mark.size());
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// Three JetStream nodes on loopback routed to each other.
class NatsCluster {
 public:
  bool Start() {
    int routes[3];
    for (int i = 0; i < 3; i++) {
      routes[i] = FreePort();
      nodes_[i].set_port(FreePort());
    }
    std::string all;
    for (int r : routes) {
      if (!all.empty()) all += ",";
      all += "nats://127.0.0.1:" + std::to_string(r);
    }
    for (int i = 0; i < 3; i++) {
      if (!nodes_[i].Start({"-n", "n" + std::to_string(i), "--cluster_name",
                            "tv", "--cluster",
                            "nats://127.0.0.1:" + std::to_string(routes[i]),
                            "--routes", all})) {
        return false;
      }
    }
    return true;
  }
  NatsServer& node(int i) { return nodes_[i]; }
  std::vector<std::string> urls() const {
    return {nodes_[0].url(), nodes_[1].url(), nodes_[2].url()};
  }

 private:
  NatsServer nodes_[3];
};

}  // namespace truvel::daemon::testing
