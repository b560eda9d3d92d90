// The real truvel-runtime binary, run as a user would run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Ran {
  int status;
  std::string out, err;
};

// Runs the program with the given arguments, collecting both streams.
Ran runProgram(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv = {}) {
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argvS{path};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS;
  for (char** e = environ; *e; e++) {
    std::string kv(*e);
    bool replaced = false;
    for (const auto& x : extraEnv) {
      if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) {
        replaced = true;
      }
    }
    if (!replaced) envS.push_back(kv);
  }
  envS.insert(envS.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc =
      posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  EXPECT_EQ(rc, 0);
  Ran r{-1, "", ""};
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    poll(fds, 2, -1);
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, size_t(n));
      }
    }
  }
  int ws;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

const std::string kBin =
    std::string(TRUVEL_BINARY_DIR) + "/src/app/truvel-runtime";

TEST(RuntimeCli, ValidateAFolder) {
  char tmpl[] = "/tmp/e2e-validate-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string good = dir + "/mail.yaml";
  std::ofstream(good) << "version: 1\nseat: mail\nscope: demo\ndriver:\n"
                         "  kind: exec\n  command: /bin/sh\nworkspace: "
                      << dir << "\n";
  chmod(good.c_str(), 0644);
  std::string bad = dir + "/web.yml";
  std::ofstream(bad) << "version: 1\nseat: web\nack_wiat: 5m\n";
  chmod(bad.c_str(), 0644);

  Ran r = runProgram(kBin, {"check", "--config-dir", dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with(
      "ok      " + good + " (seat mail, driver exec)\nINVALID " + bad + ": "))
      << r.out;
  EXPECT_NE(r.out.find("ack_wiat"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "truvel-runtime: 1 invalid manifest(s)\n");

  // The default folder comes from XDG_CONFIG_HOME.
  std::filesystem::create_directories(dir + "/cfg/truvel/seats");
  Ran empty =
      runProgram(kBin, {"validate"}, {"XDG_CONFIG_HOME=" + dir + "/cfg"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "no seat manifests in " + dir + "/cfg/truvel/seats\n");
  std::filesystem::remove_all(dir);
}

TEST(RuntimeCli, StatusesAndVersion) {
  EXPECT_EQ(runProgram(kBin, {}).status, 2);
  EXPECT_EQ(runProgram(kBin, {"help"}).status, 0);
  Ran v = runProgram(kBin, {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(v.out.starts_with("truvel-runtime v0.2.0 (commit ")) << v.out;
  EXPECT_NE(v.out.find(" linux/"), std::string::npos) << v.out;
}

}  // namespace
