/*
 * Starts programs as children, keeps track of them until they are reaped, and finds a seat's
 * workers through /proc. A child's output goes to a named file or an unnamed one, and can be read
 * back while it runs or after it ends. The recorded exit status is the shared state: below zero
 * means not yet reaped, and only then is the pid signalled or waited for. Run strings these steps
 * together for a program expected to end by itself.
 */
#include "kit/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fs.h"

extern char** environ;

namespace truvel::testkit {

std::string Binary(const std::string& name) {
  return std::string(TRUVEL_BINARY_DIR) + "/src/app/" + name;
}

std::string FileText(const std::string& path) {
  auto text = ReadFile(path);
  return text ? std::move(*text) : std::string();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Stepping on by one character instead of the length of `what` finds overlaps: "aa" stands twice
  // in "aaa".
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    n++;
  }
  return n;
}

std::vector<pid_t> WorkersOf(const std::string& seat) {
  std::vector<pid_t> out;
  // The closing slash keeps seat "a" from matching the workers of seat "ab".
  const std::string want = "TRUVEL_RUNTIME_TURN=" + seat + "/";
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Only the folders of /proc named by digits alone are processes.
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // A process that has ended meanwhile, or whose environment may not be read, gives an empty
    // text and so no match.
    std::string env = FileText("/proc/" + name + "/environ");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      // Compared only where an entry begins, so the same text inside another variable's value does
      // not count.
      if (env.compare(at, want.size(), want) == 0) {
        out.push_back(pid_t(std::stol(name)));
        break;
      }
      at = end + 1;
    }
  }
  closedir(d);
  return out;
}

namespace {

// This process's environment with `env` replacing or adding entries.
// A later entry of `env` wins over an earlier one of the same name.
std::vector<std::string> MergedEnv(const std::vector<std::string>& env) {
  // The key keeps its "=", so "A=1" is replaced by "A=2" but not by "AB=2".
  auto replaced = [&](const std::string& kv, size_t from) {
    std::string key = kv.substr(0, kv.find('=') + 1);
    for (size_t i = from; i < env.size(); i++) {
      if (env[i].starts_with(key)) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (char** e = environ; *e; e++) {
    if (!replaced(*e, 0)) out.push_back(*e);
  }
  for (size_t i = 0; i < env.size(); i++) {
    // Looking only at the entries after this one lets the last win: {"A=1", "A=2"} passes on just
    // "A=2".
    if (!replaced(env[i], i + 1)) out.push_back(env[i]);
  }
  return out;
}

// The pointers lead into the strings of `v`, which must outlive them unchanged. The null at the
// end is how posix_spawn finds the end of a list.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Process::Process(const std::string& program,
                 const std::vector<std::string>& args, const std::string& out,
                 const std::string& err, const std::vector<std::string>& env)
    : path_{out, err} {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  for (int i = 0; i < 2; i++) {
    if (!path_[i].empty()) {
      // Appending keeps what an earlier process wrote to the same file, so a log spans restarts.
      posix_spawn_file_actions_addopen(&fa, i + 1, path_[i].c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    } else {
      // The file has no name and goes with its last descriptor. Close-on-exec keeps this
      // descriptor out of the child, which gets only the copy made by dup2.
      anon_[i].reset(open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
      if (anon_[i])
        posix_spawn_file_actions_adddup2(&fa, anon_[i].get(), i + 1);
    }
  }
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = MergedEnv(env);
  auto argv = Pointers(argv_s);
  auto envp = Pointers(env_s);
  // The error is the return value, not errno. `program` is taken as a path; PATH is not searched.
  spawn_error_ = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(),
                             envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawn_error_ != 0) {
    pid_ = -1;
    return;
  }
  // A pidfd turns readable when the process ends, which lets Wait poll with a time limit.
  pidfd_.reset(int(syscall(SYS_pidfd_open, pid_, 0)));
}

Process::~Process() {
  // Wait after the kill reaps the child, so no zombie is left.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(30));
  }
}

void Process::Signal(int sig) const {
  // Once the child is reaped the kernel may give its pid to another process, which must not get
  // the signal.
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

int Process::Wait(Duration limit) {
  // A child can be reaped only once, so later calls return the status kept from the first.
  if (status_ >= 0 || pid_ <= 0) return status_;
  if (pidfd_) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    int ms = int(
        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    // Out of time: the child stays unreaped and Wait may be called again. A limit of zero just
    // asks whether it has ended.
    if (poll(&p, 1, ms) <= 0) return -1;
  }
  int st = 0;
  if (waitpid(pid_, &st, 0) != pid_) return -1;
  // Exit code 3 gives 3 and SIGKILL gives 128 + 9 = 137; neither is negative, so -1 stays free for
  // "not reaped".
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

std::string Process::Text(int stream) const {
  if (!path_[stream].empty()) return FileText(path_[stream]);
  std::string out;
  if (!anon_[stream]) return out;
  char buf[65536];
  for (off_t at = 0;;) {
    // The child's descriptor shares its file offset with this one. pread leaves that offset alone,
    // so reading never moves the place where a running child writes next.
    ssize_t n = pread(anon_[stream].get(), buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, size_t(n));
    at += n;
  }
  return out;
}

std::string Process::Out() const { return Text(0); }
std::string Process::Err() const { return Text(1); }

Ran Run(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env, Duration limit) {
  Process p(program, args, "", "", env);
  int st = p.Wait(limit);
  // `st` stays -1 although the second Wait reaps the child, which tells a run cut off at the limit
  // from one that ended by itself.
  if (st < 0 && p.ok()) {
    p.Signal(SIGKILL);
    (void)p.Wait(std::chrono::seconds(30));
  }
  return {st, p.Out(), p.Err()};
}

}  // namespace truvel::testkit
