#include "platform/proc_launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/thread.h"
#include "platform/proc.h"

namespace truvel::platform {

const Error ErrMemoryMax = Error::New("memory_max exceeded");

void workerSpawnAttrs(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  // The runtime may block or ignore signals (a signal-handling thread, an
  // ignored SIGPIPE); the worker starts with none blocked and all default.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETPGROUP |
                                     POSIX_SPAWN_SETSIGMASK |
                                     POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(attr, 0);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kDefaultGrace = seconds(10);
constexpr Duration kDefaultEvery = seconds(2);
constexpr Duration kDefaultDrain = seconds(5);
constexpr size_t kChunk = 64 * 1024;

// Go's names of the signals, so exit reports read as a Go program's.
const char* signalName(int sig) {
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < int(sizeof names / sizeof names[0])) return names[sig];
  return nullptr;
}

// The exit report of a reaped wait status; empty for a clean exit.
Error exitReport(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return Error::Typed(ExitReport{code, 0}, Sprintf("exit status %d", code));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = signalName(sig);
    std::string text = name ? name : Sprintf("signal %d", sig);
    std::string msg = "signal: " + text;
    if (WCOREDUMP(status)) msg += " (core dumped)";
    return Error::Typed(ExitReport{-1, sig}, msg);
  }
  return Error::Typed(ExitReport{-1, 0}, Sprintf("exit status %d", status));
}

// Writes to a pipe without letting a vanished reader raise SIGPIPE for the
// whole process: the signal is blocked on this thread for the write and a
// pending one is consumed.
ssize_t writeNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w;
  do {
    w = ::write(fd, data, n);
  } while (w < 0 && errno == EINTR);
  int saved = errno;
  if (w < 0 && saved == EPIPE && !sigismember(&old, SIGPIPE)) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

int openNull(int flags) { return ::open("/dev/null", flags | O_CLOEXEC); }

// One output stream of the worker that we copy into a Writer.
struct Drain {
  UniqueFd fd;  // our read end; closed at EOF
  Writer* sink = nullptr;
  Error err;  // the first failure of the sink; later output is discarded

  // Reads what is there (a bounded amount per wake-up, so one busy stream
  // cannot starve the loop). Closes on EOF or a read error.
  void pump(char* buf) {
    for (int i = 0; i < 16 && fd; i++) {
      ssize_t n = ::read(fd.get(), buf, kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        fd.reset();
        return;
      }
      if (err.ok()) err = sink->Write(std::string_view(buf, size_t(n)));
      if (size_t(n) < kChunk) return;
    }
  }
};

// The worker's standard input fed from a Reader.
struct Feed {
  UniqueFd fd;  // our write end; closed at the end of input
  Reader* src = nullptr;
  std::string pending;
  size_t off = 0;
  Error err;

  void pump(char* buf) {
    while (fd) {
      if (off == pending.size()) {
        auto n = src->Read(buf, kChunk);
        if (!n || *n == 0) {
          if (!n) err = n.error();
          fd.reset();
          return;
        }
        pending.assign(buf, *n);
        off = 0;
      }
      ssize_t w =
          writeNoSigpipe(fd.get(), pending.data() + off, pending.size() - off);
      if (w < 0) {
        // EAGAIN: the pipe is full; anything else (EPIPE: the worker
        // stopped reading) ends the input without failing the run.
        if (errno != EAGAIN) fd.reset();
        return;
      }
      off += size_t(w);
    }
  }
};

// Child-side descriptors and our ends, made before the spawn.
struct Stdio {
  UniqueFd child[3];
  Feed in;
  Drain out, err;
};

Error setupStreams(const Spec& spec, Stdio* io) {
  // Standard input.
  if (spec.Stdin == nullptr) {
    io->child[0].reset(openNull(O_RDONLY));
    if (!io->child[0]) return PathError("open", "/dev/null", errno);
  } else if (auto* fr = dynamic_cast<FdReader*>(spec.Stdin)) {
    // Handed over as it is; the child's dup2 drops its close-on-exec.
    io->child[0].reset(::fcntl(fr->fd(), F_DUPFD_CLOEXEC, 3));
    if (!io->child[0]) return SyscallError("dup", errno);
  } else {
    auto p = MakePipe();
    if (!p) return p.error();
    if (Error e = SetNonblock(p->write.get())) return e;
    io->child[0] = std::move(p->read);
    io->in.fd = std::move(p->write);
    io->in.src = spec.Stdin;
  }
  // Standard output and error.
  Writer* sinks[2] = {spec.Stdout, spec.Stderr};
  Drain* drains[2] = {&io->out, &io->err};
  for (int i = 0; i < 2; i++) {
    UniqueFd& c = io->child[i + 1];
    if (sinks[i] == nullptr) {
      c.reset(openNull(O_WRONLY));
      if (!c) return PathError("open", "/dev/null", errno);
    } else if (auto* fw = dynamic_cast<FdWriter*>(sinks[i])) {
      c.reset(::fcntl(fw->fd(), F_DUPFD_CLOEXEC, 3));
      if (!c) return SyscallError("dup", errno);
    } else {
      auto p = MakePipe();
      if (!p) return p.error();
      if (Error e = SetNonblock(p->read.get())) return e;
      c = std::move(p->write);
      drains[i]->fd = std::move(p->read);
      drains[i]->sink = sinks[i];
    }
  }
  return {};
}

// Moves `fd` above the standard descriptors. A runtime started with one of
// 0-2 closed gets those numbers back from open and pipe; a child end there
// would be overwritten by another stream's dup2 into place before its own
// (and an end of ours there would catch the runtime's own stdio writes).
Error aboveStdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return SyscallError("dup", errno);
  fd.reset(moved);
  return {};
}

Error setupStdio(const Spec& spec, Stdio* io) {
  if (Error e = setupStreams(spec, io)) return e;
  for (UniqueFd* fd : {&io->child[0], &io->child[1], &io->child[2], &io->in.fd,
                       &io->out.fd, &io->err.fd}) {
    if (!*fd) continue;
    if (Error e = aboveStdio(*fd)) return e;
  }
  return {};
}

// posix_spawn into a new process group, with exactly `env`, in `dir`, with
// only the three standard descriptors. Returns the pid or the errno.
int spawnWorker(const Command& cmd, const std::vector<std::string>& env,
                const std::string& dir, Stdio* io, pid_t* pid) {
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; i++) {
    posix_spawn_file_actions_adddup2(&fa, io->child[i].get(), i);
  }
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  workerSpawnAttrs(&attr);

  int rc = posix_spawn(pid, cmd.program.c_str(), &fa, &attr, argv.data(),
                       envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

int pidfdOpen(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

// Without pidfds (old kernels), a thread waits for the exit without
// reaping, so the group id stays reserved until we have killed the group,
// and raises an eventfd-like pipe.
class ExitWatch {
 public:
  ExitWatch(pid_t pid, bool usePidfd) : pid_(pid) {
    if (usePidfd) fd_.reset(pidfdOpen(pid));
    if (fd_) return;
    auto p = MakePipe();
    if (!p) return;
    auto w = std::make_shared<UniqueFd>(std::move(p->write));
    auto t = StartThread([pid = pid_, w] {
      siginfo_t info;
      while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 &&
             errno == EINTR) {
      }
      w->reset();  // EOF on our end: readable
    });
    // Without a thread, Run looks for the exit every few milliseconds.
    if (!t) return;
    fd_ = std::move(p->read);
    thread_ = std::move(*t);
  }
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  // Readable once the worker has exited; -1 if nothing could be set up.
  int fd() const { return fd_.get(); }

 private:
  pid_t pid_;
  UniqueFd fd_;
  Thread thread_;  // joined when the watch goes
};

int pollMillis(SteadyTime now, std::optional<SteadyTime> until) {
  if (!until) return -1;
  if (*until <= now) return 0;
  auto ms = std::chrono::ceil<milliseconds>(*until - now).count();
  return int(std::min<int64_t>(ms, 60 * 60 * 1000));
}

void earliest(std::optional<SteadyTime>* acc, SteadyTime t) {
  if (!*acc || t < **acc) *acc = t;
}

}  // namespace

procLauncher::procLauncher(Logger log, std::string desc,
                           std::function<Command(const Spec&)> wrap,
                           std::function<bool(const Spec&)> sampleRSS,
                           Options opts)
    : log_(std::move(log)),
      grace_(opts.grace > Duration::zero() ? opts.grace : kDefaultGrace),
      desc_(std::move(desc)),
      wrap_(std::move(wrap)),
      sampleRSS_(std::move(sampleRSS)),
      every_(opts.every > Duration::zero() ? opts.every : kDefaultEvery),
      drain_(opts.drain > Duration::zero() ? opts.drain : kDefaultDrain),
      noPidfd_(opts.noPidfd) {}

Error procLauncher::Run(const Context& ctx, const Spec& spec,
                        const std::function<void(int pid)>& started) {
  if (spec.Path.empty()) return Error::New("launch: no command");
  Command cmd = wrap_(spec);
  std::vector<std::string> env = spec.Env;
  if (!spec.Marker.empty()) {
    env.push_back(std::string(kMarkerVar) + "=" + spec.Marker);
  }

  Stdio io;
  if (Error e = setupStdio(spec, &io)) {
    return Errorf("start %s: %w", spec.Path, e);
  }
  pid_t pid = 0;
  if (int rc = spawnWorker(cmd, env, spec.Dir, &io, &pid)) {
    return Errorf("start %s: %w", spec.Path,
                  PathError("fork/exec", cmd.program, rc));
  }
  for (auto& c : io.child) c.reset();
  if (started) started(int(pid));

  ExitWatch watch(pid, !noPidfd_);
  bool sampling = spec.MemoryBytes > 0 && sampleRSS_ && sampleRSS_(spec);
  SteadyTime start = SteadyClock::now();
  SteadyTime nextSample = start + every_;
  bool overMemory = false;

  int ctxFd = ctx.CanFire() ? ctx.Fd() : -1;
  bool stopped = false;  // the cancellation came before the end
  std::optional<SteadyTime> termDeadline;
  bool killedAfterGrace = false;
  bool exited = false;
  SteadyTime exitedAt{};
  char buf[kChunk];

  for (;;) {
    SteadyTime now = SteadyClock::now();
    if (exited && ((!io.out.fd && !io.err.fd) || now >= exitedAt + drain_)) {
      break;
    }
    if (exited && !stopped && ctx.Done()) {
      // Once the worker has exited its status is the result; a
      // cancellation now only cuts the wait for its output short: what
      // is already in the pipes is still taken.
      if (io.out.fd) io.out.pump(buf);
      if (io.err.fd) io.err.pump(buf);
      break;
    }
    if (!stopped && ctx.Done()) {
      stopped = true;
      signalGroup(pid, SIGTERM);
      termDeadline = now + grace_;
    }
    if (termDeadline && !killedAfterGrace && !exited && now >= *termDeadline) {
      log_.Warn("worker ignored SIGTERM: SIGKILL to its group",
                {{"pgid", int64_t(pid)}, {"grace", grace_}});
      signalGroup(pid, SIGKILL);
      killedAfterGrace = true;
    }
    if (sampling && now >= nextSample) {
      auto rss = groupRSS(pid);
      if (rss && *rss > spec.MemoryBytes) {
        overMemory = true;
        sampling = false;
        log_.Warn(
            "worker over memory_max: killing its group",
            {{"pgid", int64_t(pid)}, {"rss", *rss}, {"max", spec.MemoryBytes}});
        signalGroup(pid, SIGKILL);
      } else {
        nextSample = now + every_;
      }
    }

    std::optional<SteadyTime> wake;
    if (sampling) earliest(&wake, nextSample);
    if (termDeadline && !killedAfterGrace && !exited) {
      earliest(&wake, *termDeadline);
    }
    if (exited) earliest(&wake, exitedAt + drain_);

    struct pollfd pfd[5];
    int n = 0;
    int iWatch = -1, iCtx = -1, iOut = -1, iErr = -1, iIn = -1;
    if (!exited && watch.fd() >= 0) {
      iWatch = n;
      pfd[n++] = {watch.fd(), POLLIN, 0};
    }
    if (!stopped && ctx.CanFire()) {
      if (ctxFd >= 0) {
        iCtx = n;
        pfd[n++] = {ctxFd, POLLIN, 0};
      } else {
        earliest(&wake, now + milliseconds(50));
      }
    }
    if (io.out.fd) {
      iOut = n;
      pfd[n++] = {io.out.fd.get(), POLLIN, 0};
    }
    if (io.err.fd) {
      iErr = n;
      pfd[n++] = {io.err.fd.get(), POLLIN, 0};
    }
    if (io.in.fd) {
      iIn = n;
      pfd[n++] = {io.in.fd.get(), POLLOUT, 0};
    }
    if (!exited && watch.fd() < 0) {
      // Nothing to poll the exit with: look every 10 ms.
      earliest(&wake, now + milliseconds(10));
    }
    int rc = ::poll(pfd, nfds_t(n), pollMillis(now, wake));
    if (!exited && watch.fd() < 0) {
      siginfo_t info{};
      if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
          info.si_pid == pid) {
        exited = true;
        exitedAt = SteadyClock::now();
      }
    }
    // Timeouts and interruptions: the checks at the top of the loop.
    if (rc <= 0) continue;
    (void)iCtx;  // the context too is checked at the top of the loop
    if (iOut >= 0 && pfd[iOut].revents) io.out.pump(buf);
    if (iErr >= 0 && pfd[iErr].revents) io.err.pump(buf);
    if (iIn >= 0 && pfd[iIn].revents) {
      if (pfd[iIn].revents & (POLLERR | POLLHUP)) {
        io.in.fd.reset();  // the worker closed its input
      } else {
        io.in.pump(buf);
      }
    }
    if (iWatch >= 0 && pfd[iWatch].revents) {
      exited = true;
      exitedAt = SteadyClock::now();
    }
  }

  // The leader is a zombie until reaped, so its group id cannot have been
  // reused: kill whatever it left behind before reaping it.
  signalGroup(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (stopped) return Errorf("worker stopped: %w", ctx.Cause());
  if (overMemory) return ErrMemoryMax;
  if (Error e = exitReport(status)) return e;
  if (!io.out.err.ok()) return io.out.err;
  if (!io.err.err.ok()) return io.err.err;
  return io.in.err;
}

std::shared_ptr<procLauncher> newProcLauncher(Logger log, const scopeCaps& caps,
                                              const std::string& reason,
                                              procLauncher::Options opts) {
  std::string desc;
  std::function<bool(const Spec&)> sample;
  if (!caps.run.empty()) {
    desc = Sprintf(
        "systemd-run --user --scope (cpu controller: %t, memory "
        "controller: %t)",
        caps.cpu, caps.memory);
    if (!caps.cpu) {
      log.Warn(
          "the user manager has no cpu controller: cpu_quota becomes a "
          "CPU-seconds rlimit");
    }
    if (!caps.memory) {
      log.Warn(
          "the user manager has no memory controller: memory_max is "
          "sampled, not enforced by the kernel");
    }
    bool memory = caps.memory;
    sample = [memory](const Spec&) { return !memory; };
  } else {
    desc = "process groups (" + reason +
           "): cpu_quota as a CPU-seconds rlimit, memory_max sampled";
    sample = [](const Spec&) { return true; };
  }
  auto wrap = [caps](const Spec& s) { return linuxWrap(caps, s); };
  return std::make_shared<procLauncher>(std::move(log), std::move(desc),
                                        std::move(wrap), std::move(sample),
                                        opts);
}

std::shared_ptr<Launcher> NewLauncher(Logger log) {
  std::string reason;
  scopeCaps caps = detectScope(hostProbe(), &reason);
  return newProcLauncher(std::move(log), caps, reason);
}

}  // namespace truvel::platform
