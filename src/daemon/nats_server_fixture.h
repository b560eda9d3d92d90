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
  bool Start() {
    std::string prog = FindNatsServer();
    if (prog.empty()) return false;
    if (port_ == 0) port_ = FreePort();
    std::string port = std::to_string(port_);
    std::string sd = dir_ + "/js";
    const char* argv[] = {prog.c_str(), "-js", "-sd",        sd.c_str(), "-a",
                          "127.0.0.1",  "-p",  port.c_str(), nullptr};
    // Its log goes to the scratch folder, out of the tests' output.
    std::string log = dir_ + "/server.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr,
                         const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = 0;
      return false;
    }
    // Ready once it takes connections; a generous bound for slow machines.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (PortOpen(port_)) return true;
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

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace truvel::daemon::testing
