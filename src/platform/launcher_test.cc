/*
 * Checks the launcher with real child processes and its pure helpers with tables. The helpers
 * build a command line, round CPU seconds and detect systemd in a file tree made for the test. A
 * typical Run test fills a Spec, calls Run and then looks at the returned error, the captured
 * streams and the log text. Apart from the scope test at the end, workers run with kNoSystemd, so
 * the results do not depend on the host's systemd. Where a process must be gone, the test polls
 * with Eventually, because a kill takes effect a little later than the call.
 */
#include "platform/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/writer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/agents/records.h"
#include "kit/wait.h"
#include "platform/proc.h"
#include "platform/proc_launcher.h"

namespace truvel::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using testkit::Agent;
using testkit::SplitNul;

// With no systemd-run path, linuxWrap builds no scope: a CPU quota becomes a shell wrapper and a
// memory ceiling is left to the sampler.
const scopeCaps kNoSystemd{};

// A process-group launcher with short waits, logging into `logs`.
std::shared_ptr<procLauncher> Quick(StringWriter* logs, Duration grace = 200ms,
                                    Duration every = 20ms) {
  // The logger writes through the caller's pointer, so `logs` has to outlive the launcher. The
  // tests declare it first, and locals are destroyed in reverse order.
  return newProcLauncher(Logger(logs, Level::kDebug), kNoSystemd, "test",
                         {.grace = grace, .every = every});
}

using testkit::Eventually;

// Whether process `pid` is gone or only a zombie (no longer running).
bool NotRunning(int pid) {
  // A stat line looks like "77 (sleep) Z 1 ...". The name in parentheses may itself hold spaces or
  // a ')', so the search runs from the end, and the state letter stands two characters after the
  // last ')'. A file that cannot be read leaves the string empty, which means the process is gone.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  if (s.empty()) return true;
  auto p = s.rfind(')');
  return p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'Z';
}

// ---- command lines ----

TEST(LinuxWrap, CommandLines) {
  // The members are the systemd-run path, then whether the cpu and the memory controller are
  // delegated.
  const scopeCaps both{"/usr/bin/systemd-run", true, true};
  const scopeCaps memOnly{"/usr/bin/systemd-run", false, true};
  // The "sh" after the script becomes $0 and the seconds become $1; shift drops them, so "$@" is
  // the worker's own command with "b c" still one argument. exec keeps the process id, which
  // matters because that id is also the group's. If the limit cannot be set the worker is not
  // started and the status is 126.
  const std::string sh = "ulimit -t \"$1\" || exit 126; shift; exec \"$@\"";
  struct Case {
    const char* name;
    scopeCaps caps;
    int64_t cpu, mem;
    Duration timeout;
    Command want;
  };
  // Each limit takes the best means on its own. With the cpu controller missing, the memory
  // ceiling stays with the scope and the quota turns into the shell wrapper inside it: 150% of 10
  // s gives 15. With the memory controller missing, no MemoryMax is passed at all. Without limits
  // there is no scope either, even where systemd could make one.
  const Case cases[] = {
      {"systemd, both limits",
       both,
       200,
       1073741824,
       30min,
       {"/usr/bin/systemd-run",
        {"--user", "--scope", "--quiet", "--collect", "--unit=seat-mail-1",
         "-p", "CPUQuota=200%", "-p", "MemoryMax=1073741824", "-p",
         "MemorySwapMax=0", "--", "/opt/w", "a", "b c"}}},
      {"systemd, no limits", both, 0, 0, 30min, {"/opt/w", {"a", "b c"}}},
      {"process groups, cpu",
       kNoSystemd,
       50,
       0,
       30min,
       {"/bin/sh", {"-c", sh, "sh", "900", "/opt/w", "a", "b c"}}},
      {"process groups, memory only",
       kNoSystemd,
       0,
       1 << 30,
       30min,
       {"/opt/w", {"a", "b c"}}},
      {"systemd without cpu controller",
       memOnly,
       150,
       64 << 20,
       10s,
       {"/usr/bin/systemd-run",
        {"--user", "--scope", "--quiet", "--collect", "--unit=seat-mail-1",
         "-p", "MemoryMax=67108864", "-p", "MemorySwapMax=0", "--", "/bin/sh",
         "-c", sh, "sh", "15", "/opt/w", "a", "b c"}}},
      {"systemd without memory controller",
       {"/bin/systemd-run", true, false},
       100,
       64 << 20,
       10s,
       {"/bin/systemd-run",
        {"--user", "--scope", "--quiet", "--collect", "--unit=seat-mail-1",
         "-p", "CPUQuota=100%", "--", "/opt/w", "a", "b c"}}},
  };
  for (const auto& c : cases) {
    Spec s;
    s.Name = "seat-mail-1";
    s.Path = "/opt/w";
    s.Args = {"a", "b c"};
    s.CPUPercent = c.cpu;
    s.MemoryBytes = c.mem;
    s.Timeout = c.timeout;
    Command got = linuxWrap(c.caps, s);
    EXPECT_EQ(got.program, c.want.program) << c.name;
    EXPECT_EQ(got.args, c.want.args) << c.name;
  }
}

TEST(CeilCPUSeconds, Rounds) {
  struct Case {
    Duration timeout;
    int64_t percent;
    int64_t want;
  };
  // Fractions round up: 10 s at 5% is 0.5 and gives 1, 1.5 s at 100% gives 2, while an exact 3
  // stays 3. A timeout of 0 still gives 1, so there is a floor of one second besides the rounding.
  const Case cases[] = {
      {30min, 150, 2700}, {10s, 5, 1},      {30min, 50, 900}, {1s, 1, 1},
      {0s, 100, 1},       {1500ms, 100, 2}, {3s, 100, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ceilCPUSeconds(c.timeout, c.percent), c.want)
        << FormatDuration(c.timeout) << " at " << c.percent << "%";
  }
}

// ---- host detection ----

class DetectScope : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/launcher-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void Write(const std::string& rel, const std::string& data) {
    std::string path = root_ + "/" + rel;
    // MkdirAll returns an error that tests true on failure, hence ASSERT_FALSE. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    ASSERT_FALSE(MkdirAll(Dir(path), 0755));
    std::ofstream(path) << data;
  }
  std::string root_;
};

TEST_F(DetectScope, FirstFailingStepGivesTheReason) {
  Write("bin/systemd-run", "");
  // A folder where the binary is looked for must not pass as the binary, so the first case lists
  // it as a candidate.
  ASSERT_EQ(::mkdir((root_ + "/bin/dir-run").c_str(), 0755), 0);
  Write("run/systemd/private", "");
  Write("cg/user.slice/user-1000.slice/user@1000.service/cgroup.controllers",
        "cpuset cpu io memory pids\n");
  // "cpuset" and "memoryx" contain the names searched for; a plain substring search would wrongly
  // report both controllers.
  Write("cg2/user.slice/user-1000.slice/user@1000.service/cgroup.controllers",
        "cpuset io memoryx pids");

  struct Case {
    const char* name;
    std::vector<std::string> runs;
    std::string xdg, cg;
    std::string reason;
    scopeCaps want;
  };
  std::string run = root_ + "/bin/systemd-run";
  // Each case passes the steps before the one it fails: binary, runtime dir, manager, delegation.
  // The manager case lists a missing path first, so reaching its reason also shows that later
  // candidates are tried. The last case has delegation but neither controller, which counts as
  // success: the path is filled in, both flags are false and there is no reason.
  const Case cases[] = {
      {"no binary",
       {root_ + "/nope", root_ + "/bin/dir-run"},
       "",
       "",
       "no systemd-run",
       {}},
      {"no runtime dir",
       {run},
       "",
       "",
       "no XDG_RUNTIME_DIR: no user manager to ask",
       {}},
      {"no manager",
       {root_ + "/nope", run},
       root_ + "/bin",
       "",
       "no systemd --user manager running",
       {}},
      {"no delegation",
       {run},
       root_ + "/run",
       root_ + "/none",
       "no cgroups v2 delegation to the user manager",
       {}},
      {"both", {run}, root_ + "/run", root_ + "/cg", "", {run, true, true}},
      {"words must match whole",
       {run},
       root_ + "/run",
       root_ + "/cg2",
       "",
       {run, false, false}},
  };
  for (const auto& c : cases) {
    scopeProbe p;
    p.runPaths = c.runs;
    p.xdgRuntimeDir = c.xdg;
    p.cgroupRoot = c.cg;
    p.uid = 1000;
    // The starting text differs from every expected reason, so a case that expects none also
    // proves that detectScope cleared the string.
    std::string reason = "unset";
    scopeCaps got = detectScope(p, &reason);
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(got.run, c.want.run) << c.name;
    EXPECT_EQ(got.cpu, c.want.cpu) << c.name;
    EXPECT_EQ(got.memory, c.want.memory) << c.name;
  }
}

TEST(NewLauncher, DescribesTheMode) {
  StringWriter logs;
  auto pg = newProcLauncher(Logger(&logs, Level::kInfo), kNoSystemd,
                            "no systemd-run");
  EXPECT_EQ(pg->Describe(),
            "process groups (no systemd-run): cpu_quota as a CPU-seconds "
            "rlimit, memory_max sampled");
  EXPECT_EQ(logs.str(), "");

  // The warning comes from building the launcher, before any worker runs. It names just the
  // missing controller, which the check for the memory text below confirms.
  auto sd = newProcLauncher(Logger(&logs, Level::kInfo),
                            {"/usr/bin/systemd-run", false, true}, "");
  EXPECT_EQ(sd->Describe(),
            "systemd-run --user --scope (cpu controller: false, memory "
            "controller: true)");
  EXPECT_THAT(
      logs.str(),
      HasSubstr("level=WARN msg=\"the user manager has no cpu "
                "controller: cpu_quota becomes a CPU-seconds rlimit\""));
  EXPECT_THAT(logs.str(), Not(HasSubstr("no memory controller")));

  // The host's own launcher says something either way.
  EXPECT_FALSE(NewLauncher(Logger())->Describe().empty());
}

// ---- running workers ----

TEST(Run, ExitStatuses) {
  StringWriter logs;
  auto l = Quick(&logs);
  struct Case {
    std::string path;
    std::vector<std::string> args;
    int code, signal;
    std::string text;
  };
  // Code and Signal exclude each other: a worker killed by a signal reports -1 with the signal
  // number, one that exited reports its status with signal 0.
  const Case cases[] = {
      {Agent("exit_with.sh"), {"0"}, 0, 0, ""},
      {Agent("exit_with.sh"), {"1"}, 1, 0, "exit status 1"},
      {Agent("exit_with.sh"), {"3"}, 3, 0, "exit status 3"},
      {Agent("exit_with.sh"), {"75"}, 75, 0, "exit status 75"},
      {Agent("kill_self.sh"), {}, -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    Spec s;
    s.Path = c.path;
    s.Args = c.args;
    Error err = l->Run(Context::Background(), s, {});
    EXPECT_EQ(err.message(), c.text) << c.path << " " << c.code;
    const ExitReport* r = As<ExitReport>(err);
    // A clean exit is an empty error with no report to inspect, so this case leaves the loop body
    // before `r` is used.
    if (c.code == 0) {
      EXPECT_TRUE(err.ok());
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->Signal, c.signal);
  }
}

TEST(Run, StartFailures) {
  StringWriter logs;
  auto l = Quick(&logs);
  Spec none;
  // An empty Path is refused before anything is spawned.
  EXPECT_EQ(l->Run(Context::Background(), none, {}).message(),
            "launch: no command");

  bool called = false;
  Spec missing;
  missing.Path = "/nonexistent/worker";
  // `started` hands out a process id, so it must stay silent when no process came into being.
  Error err =
      l->Run(Context::Background(), missing, [&](int) { called = true; });
  EXPECT_EQ(err.message(),
            "start /nonexistent/worker: fork/exec /nonexistent/worker: no "
            "such file or directory");
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_FALSE(called);

  Spec badDir;
  badDir.Path = Agent("pwd.sh");
  badDir.Dir = "/nonexistent/dir";
  // The message names the executable even though the folder is at fault. Only this prefix is
  // compared, not the text of the cause.
  EXPECT_THAT(l->Run(Context::Background(), badDir, {}).message(),
              HasSubstr("start " + Agent("pwd.sh") + ": "));
}

TEST(Run, StreamsFolderAndStartedCallback) {
  StringWriter logs;
  auto l = Quick(&logs);

  // Standard input through a pipe, larger than a pipe's buffer both ways.
  std::string input(300 * 1024, 'a');
  // Changing every seventh byte breaks up the run of a's, so that chunks pumped in the wrong order
  // can show in the comparison. At 300 KiB the input exceeds the 64 KiB a Linux pipe holds by
  // default: a loop that wrote all of it before reading output would block against a worker
  // blocked on its own output.
  for (size_t i = 0; i < input.size(); i += 7) input[i] = char('a' + i % 26);
  StringReader in(input);
  StringWriter out;
  Spec s;
  s.Path = Agent("echo_stdin.sh");
  s.Stdin = &in;
  s.Stdout = &out;
  int seen = 0;
  ASSERT_TRUE(l->Run(Context::Background(), s, [&](int pid) {
                 seen = pid;
                 // The check sits in the callback because the process has not been reaped there
                 // yet, so its id can still be looked up.
                 EXPECT_EQ(getpgid(pid), pid);  // leader of its own group
               }).ok());
  EXPECT_GT(seen, 1);
  EXPECT_EQ(out.str(), input);

  // No input at all reads as empty; the folder is Spec::Dir.
  StringWriter out2, err2;
  Spec p;
  p.Path = Agent("pwd.sh");
  p.Dir = "/tmp";
  p.Stdout = &out2;
  p.Stderr = &err2;
  ASSERT_TRUE(l->Run(Context::Background(), p, {}).ok());
  EXPECT_EQ(out2.str(), "/tmp\n");

  Spec e;
  e.Path = Agent("echo_stdin.sh");
  e.Stdout = &out2;
  // out2 still holds "/tmp\n" from the run before, and the next check expects it to be empty.
  out2.clear();
  ASSERT_TRUE(l->Run(Context::Background(), e, {}).ok());
  EXPECT_EQ(out2.str(), "");

  // Standard error separately; nothing of it on standard output.
  StringWriter o3, e3;
  Spec x;
  x.Path = Agent("exit_with.sh");
  x.Args = {"2", "to out", "to err"};
  x.Stdout = &o3;
  x.Stderr = &e3;
  EXPECT_EQ(l->Run(Context::Background(), x, {}).message(), "exit status 2");
  EXPECT_EQ(o3.str(), "to out");
  EXPECT_EQ(e3.str(), "to err\n");
}

TEST(Run, EnvironmentIsExactlyTheSpecsPlusMarker) {
  // Set in the test's own environment, this variable would show up in the dump if the worker
  // inherited anything beyond Spec::Env.
  ASSERT_EQ(setenv("SSH_AUTH_SOCK", "/tmp/agent.sock", 1), 0);
  StringWriter logs;
  auto l = Quick(&logs);
  StringWriter out;
  Spec s;
  s.Path = Agent("env_dump.sh");
  s.Env = {"PATH=/usr/bin:/bin", "EMPTY=", "A=b=c"};
  s.Marker = "turn-42";
  s.Stdout = &out;
  ASSERT_TRUE(l->Run(Context::Background(), s, {}).ok());
  // ElementsAre compares order and count, so the marker has to come last and nothing may be added.
  // "A=b=c" shows that a value may itself contain an equals sign.
  EXPECT_THAT(SplitNul(out.str()),
              ElementsAre("PATH=/usr/bin:/bin", "EMPTY=", "A=b=c",
                          "TRUVEL_RUNTIME_TURN=turn-42"));
  EXPECT_EQ(s.Env.size(), 3u);  // the caller's list is not changed

  out.clear();
  // An empty marker must add no variable at all, not one with an empty value.
  s.Marker = "";
  ASSERT_TRUE(l->Run(Context::Background(), s, {}).ok());
  EXPECT_THAT(SplitNul(out.str()),
              ElementsAre("PATH=/usr/bin:/bin", "EMPTY=", "A=b=c"));
  unsetenv("SSH_AUTH_SOCK");
}

// A shell without a script file (which dash would keep open) that prints
// the numbers of its open descriptors. It asks after it has started, when
// the loader's own transient descriptors are closed again.
Spec ListFds() {
  // Testing each number by name, with the shell's built-in commands, avoids the extra descriptor
  // that listing the folder would open. Numbers from 1024 up are not looked at. Each hit is
  // printed with a space after it, which is why the expected text ends in one.
  Spec s;
  s.Path = "/bin/sh";
  s.Args = {"-c",
            "n=0; while [ $n -lt 1024 ]; do [ -e /proc/$$/fd/$n ] && "
            "printf '%s ' $n; n=$((n+1)); done"};
  return s;
}

TEST(Run, InheritsOnlyTheStandardDescriptors) {
  // A descriptor of ours without close-on-exec must still not reach it.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  StringWriter logs, out;
  auto l = Quick(&logs);
  // Input and output go through pipes here, so the launcher's own pipe ends are among the
  // descriptors that must not reach the worker. Standard error has no writer, yet 2 has to be open
  // all the same.
  StringReader in("unread");
  Spec s = ListFds();
  s.Stdin = &in;
  s.Stdout = &out;
  Error err = l->Run(Context::Background(), s, {});
  ::close(leaky);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out.str(), "0 1 2 ");
}

TEST(Run, StreamsStayApartWhenOurStandardDescriptorsAreClosed) {
  // With 0 and 1 closed, the descriptors made for the worker take those
  // numbers; each stream must still reach the worker as itself.
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  // The byte has no line feed, so the shell's read ends only at end of file. That needs the write
  // end closed, which happens on the next line.
  ASSERT_EQ(write(in[1], "x", 1), 1);
  ::close(in[1]);
  StringWriter logs, err;
  auto l = Quick(&logs);
  FdReader stdinFd(in[0]);
  Spec s;
  s.Path = "/bin/sh";
  // The links are read before any redirection (dash redirects in the
  // shell itself).
  s.Args = {"-c",
            "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); "
            "read x; printf '%s\\n' \"$a\" \"$b\" \"$x\" >&2"};
  // readlink is a separate program, so the shell needs a PATH to find it.
  s.Env = {"PATH=/usr/bin:/bin"};
  s.Stdin = &stdinFd;
  s.Stderr = &err;  // Stdout: none, so /dev/null

  // The 3 is the lowest number the copy may take, which keeps both copies clear of 0 and 1.
  // Close-on-exec keeps them out of the worker.
  int save0 = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  int save1 = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(save0, 0);
  ASSERT_GE(save1, 0);
  ::close(0);
  ::close(1);
  // The result is not checked until 0 and 1 are restored: an ASSERT before that would return and
  // leave the rest of the test program without its standard descriptors.
  Error e = l->Run(Context::Background(), s, {});
  ::dup2(save0, 0);
  ::dup2(save1, 1);
  ::close(save0);
  ::close(save1);
  ::close(in[0]);

  ASSERT_TRUE(e.ok()) << e.message();
  std::vector<std::string> lines;
  std::istringstream text(err.str());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << err.str();
  // The three lines are the target of descriptor 0, the target of descriptor 1 and the byte that
  // was read. Had the streams been mixed up while moving into place, the first two would name
  // something else.
  EXPECT_THAT(lines[0], ::testing::StartsWith("pipe:["));
  EXPECT_EQ(lines[1], "/dev/null");
  EXPECT_EQ(lines[2], "x");
}

TEST(Run, CpuSecondsWrapperInProcessGroupMode) {
  StringWriter logs, out;
  auto l = Quick(&logs);
  Spec s;
  s.Path = Agent("cpu_limit.sh");
  s.CPUPercent = 50;
  s.Timeout = 30min;
  s.Stdout = &out;
  ASSERT_TRUE(l->Run(Context::Background(), s, {}).ok());
  // Half of the 1800 s timeout: the limit set by the shell wrapper is still in force in the worker
  // that replaced it.
  EXPECT_EQ(out.str(), "900\n");
}

// Cancels `cancel` once the worker has said "ready" on standard output.
class CancelWhenReady : public Writer {
 public:
  explicit CancelWhenReady(CancelFunc c, Error cause)
      : cancel_(std::move(c)), cause_(std::move(cause)) {}
  // Output can arrive in pieces, so the text is gathered before the search; "rea" and "dy" in two
  // writes still match. Run calls this from its own loop, so the cancellation is raised in the
  // middle of a run. Later writes call cancel_ again with the same cause.
  Error Write(std::string_view data) override {
    seen_.append(data);
    if (seen_.find("ready") != std::string::npos) cancel_(cause_);
    return {};
  }

 private:
  CancelFunc cancel_;
  Error cause_;
  std::string seen_;
};

TEST(Run, CancellationStopsTheGroup) {
  StringWriter logs;
  auto l = Quick(&logs, 300ms);
  Error timeout = Error::New("turn_timeout 5m0s passed");

  // A worker that ignores SIGTERM is killed after the grace.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    CancelWhenReady out(cancel, timeout);
    Spec s;
    s.Path = Agent("ignore_term.sh");
    s.Stdout = &out;
    int pgid = 0;
    Error err = l->Run(ctx, s, [&](int pid) { pgid = pid; });
    // The cause is wrapped, not just quoted: the text gains a prefix, and Is still finds the
    // original error.
    EXPECT_EQ(err.message(), "worker stopped: turn_timeout 5m0s passed");
    EXPECT_TRUE(Is(err, timeout));
    EXPECT_THAT(logs.str(),
                HasSubstr("level=WARN msg=\"worker ignored SIGTERM: SIGKILL "
                          "to its group\" pgid=" +
                          std::to_string(pgid) + " grace=300ms"));
    EXPECT_TRUE(
        Eventually([&] { return !groupAlive(pgid) || NotRunning(pgid); }));
  }

  // One that honours SIGTERM ends without the warning. (A grace that a
  // loaded machine cannot overrun: the run ends when the worker does.)
  logs.clear();
  {
    auto patient = Quick(&logs, 60s);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Spec s;
    s.Path = "/bin/sleep";
    s.Args = {"600"};
    // Cancelling from the callback means that the context is already done when Run begins to wait.
    // No cause is given, so the message falls back to "context canceled".
    Error err = patient->Run(ctx, s, [&, cancel = cancel](int) { cancel(); });
    EXPECT_EQ(err.message(), "worker stopped: context canceled");
    EXPECT_EQ(logs.str(), "");
  }
}

TEST(Run, LeavesNothingOfTheGroupBehind) {
  StringWriter logs, out;
  auto l = Quick(&logs);
  Spec s;
  s.Path = Agent("fork_child.sh");
  s.Stdout = &out;
  int pgid = 0;
  ASSERT_TRUE(l->Run(Context::Background(), s, [&](int p) { pgid = p; }).ok());
  int child = std::atoi(out.str().c_str());
  // The worker prints its child's id. If that text were missing, atoi would give 0, and
  // NotRunning(0) would report "gone" for a process that never existed, so the test stops here
  // instead.
  ASSERT_GT(child, 1);
  EXPECT_TRUE(Eventually([&] { return NotRunning(child); }))
      << "the child of the worker outlived the run";
}

TEST(Run, OutputHeldByADescendantWaitsOnlyTheDrain) {
  StringWriter logs, out;
  // The descendant keeps the output pipe open, so no end of file comes when the worker exits; the
  // 100 ms drain bounds how long Run goes on reading. After that the descendant is killed with the
  // rest of the group.
  auto l = newProcLauncher(Logger(&logs, Level::kDebug), kNoSystemd, "test",
                           {.drain = 100ms});
  Spec s;
  s.Path = Agent("hold_stdout.sh");
  s.Stdout = &out;
  ASSERT_TRUE(l->Run(Context::Background(), s, {}).ok());
  int child = std::atoi(out.str().c_str());
  ASSERT_GT(child, 1);
  EXPECT_TRUE(Eventually([&] { return NotRunning(child); }));
}

// A cancellation that comes after the worker's exit, while its output still
// drains, is no stop: the exit status is the result, and the drain ends.
TEST(Run, CancellationAfterTheExitKeepsTheExitStatus) {
  StringWriter logs, out;
  auto l = Quick(&logs, 10s);
  Spec s;
  s.Path = "/bin/sh";
  // The background sleep inherits standard output and holds it open after the shell has exited
  // with 3. That opens the gap between exit and end of output in which the cancellation has to
  // fall.
  s.Args = {"-c", "sleep 5 & exit 3"};
  s.Stdout = &out;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> pid{0};
  std::thread canceller([&, c = cancel] {
    // The test for 0 must come first: until the callback stores the id, /proc/0/stat does not
    // exist and NotRunning would take that for an exit.
    ASSERT_TRUE(Eventually([&] { return pid != 0 && NotRunning(pid); }));
    c(Error::New("seat shutting down"));
  });
  Error err = l->Run(ctx, s, [&](int p) { pid = p; });
  canceller.join();
  EXPECT_EQ(err.message(), "exit status 3");
  EXPECT_THAT(logs.str(), Not(HasSubstr("SIGKILL")));
}

TEST(Run, WorkerThatLeavesItsInputUnreadIsNoFailure) {
  StringWriter logs;
  auto l = Quick(&logs);
  // 4 MiB is far more than a pipe holds, so the worker exits while input is still waiting. The
  // failed write that follows must count neither as an error of the run nor end this process with
  // SIGPIPE.
  StringReader in(std::string(4 << 20, 'i'));
  Spec s;
  s.Path = Agent("exit_with.sh");
  s.Args = {"0", "done"};
  s.Stdin = &in;
  StringWriter out;
  s.Stdout = &out;
  EXPECT_TRUE(l->Run(Context::Background(), s, {}).ok());
  EXPECT_EQ(out.str(), "done");
}

TEST(Run, DescriptorStreamsAreHandedOver) {
  StringWriter logs;
  auto l = Quick(&logs);
  int inPipe[2], outPipe[2];
  ASSERT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  ASSERT_EQ(write(inPipe[1], "through fds", 11), 11);
  // With this end left open, the worker would never see the end of its input.
  close(inPipe[1]);
  FdReader in(inPipe[0]);
  FdWriter out(outPipe[1]);
  Spec s;
  s.Path = Agent("echo_stdin.sh");
  s.Stdin = &in;
  s.Stdout = &out;
  ASSERT_TRUE(l->Run(Context::Background(), s, {}).ok());
  close(inPipe[0]);
  // Run hands over the descriptor and copies nothing, so the output is still in the pipe
  // afterwards. Closing our write end first lets the read return 0, not block, if the worker wrote
  // nothing.
  close(outPipe[1]);
  char buf[64];
  ssize_t n = read(outPipe[0], buf, sizeof buf);
  close(outPipe[0]);
  // A failed read returns -1, which as a size_t would be a huge length; the max turns it into an
  // empty string.
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "through fds");
}

TEST(Run, MemorySamplerKillsAGroupOverItsCeiling) {
  StringWriter logs, out;
  auto l = Quick(&logs, 200ms, 20ms);
  Spec s;
  s.Path = Agent("hog.sh");
  s.Args = {std::to_string(96 << 20)};
  // The worker is told 96 MiB against a ceiling of 32 MiB, which is the 33554432 in the log.
  // Without systemd no kernel limit applies, so the group dies by the launcher's own sampling.
  s.MemoryBytes = 32 << 20;
  s.Stdout = &out;
  int pgid = 0;
  Error err = l->Run(Context::Background(), s, [&](int p) { pgid = p; });
  // The worker did die by a signal, but the result has to name the reason and not read "signal:
  // killed".
  EXPECT_TRUE(Is(err, ErrMemoryMax)) << err.message();
  EXPECT_EQ(err.message(), "memory_max exceeded");
  EXPECT_THAT(logs.str(),
              HasSubstr("msg=\"worker over memory_max: killing its group\" "
                        "pgid=" +
                        std::to_string(pgid) + " rss="));
  EXPECT_THAT(logs.str(), HasSubstr(" max=33554432"));

  // Under the ceiling it runs to its end.
  logs.clear();
  Spec small;
  small.Path = Agent("exit_with.sh");
  small.Args = {"0"};
  small.MemoryBytes = 1 << 30;
  EXPECT_TRUE(l->Run(Context::Background(), small, {}).ok());
  EXPECT_EQ(logs.str(), "");
}

TEST(Run, WithoutPidfds) {
  StringWriter logs;
  // Turning pidfds off makes Run learn of the exit in another way. The three runs below cover a
  // clean exit, a status and a cancellation, which must look the same as with pidfds.
  auto l = newProcLauncher(Logger(&logs, Level::kDebug), kNoSystemd, "test",
                           {.grace = 200ms, .noPidfd = true});
  StringReader in("via a waiting thread");
  StringWriter out;
  Spec s;
  s.Path = Agent("echo_stdin.sh");
  s.Stdin = &in;
  s.Stdout = &out;
  EXPECT_TRUE(l->Run(Context::Background(), s, {}).ok());
  EXPECT_EQ(out.str(), "via a waiting thread");

  Spec x;
  x.Path = Agent("exit_with.sh");
  x.Args = {"3"};
  EXPECT_EQ(l->Run(Context::Background(), x, {}).message(), "exit status 3");

  auto [ctx, cancel] = WithCancel(Context::Background());
  Spec w;
  w.Path = "/bin/sleep";
  w.Args = {"600"};
  Error err = l->Run(ctx, w, [c = cancel](int) { c(); });
  EXPECT_EQ(err.message(), "worker stopped: context canceled");
}

TEST(GroupRSS, CountsTheGroup) {
  pid_t pid;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"),
                  nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group named after the child's own id, so `pid` also serves as the group id
  // below.
  posix_spawnattr_setpgroup(&attr, 0);
  ASSERT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  // Right after the spawn the new program may not have touched its pages
  // yet: wait for the count, never read it once.
  Result<int64_t> rss;
  EXPECT_TRUE(Eventually([&] {
    rss = groupRSS(pid);
    return rss.has_value() && *rss > 0;
  }));
  ASSERT_TRUE(rss.has_value());
  // The kernel counts resident memory in pages, so a sum that is not a whole number of pages would
  // be a unit mistake.
  EXPECT_EQ(*rss % ::sysconf(_SC_PAGESIZE), 0);
  ::kill(-pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  // An empty group counts as 0 and is no error; value_or(-1) keeps a failure from passing as 0.
  EXPECT_EQ(groupRSS(pid).value_or(-1), 0);
}

// ---- orphans ----

// Starts /bin/sleep as a group leader with `env`.
pid_t SpawnGroup(std::vector<std::string> env) {
  // The pointers lead into the strings of `env`, which is a copy owned by this call and lives
  // until the spawn is done. The list must end with a null pointer.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"),
                  nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, &attr, argv, envp.data()),
            0);
  posix_spawnattr_destroy(&attr);
  return pid;
}

TEST(KillOrphan, OnlyGroupsCarryingTheMarker) {
  StringWriter logs;
  Logger log(&logs, Level::kInfo);

  pid_t ours = SpawnGroup({"A=1", "TRUVEL_RUNTIME_TURN=seat-7"});
  // This marker begins with the one searched for, so a prefix match would kill the wrong group.
  pid_t stranger = SpawnGroup({"TRUVEL_RUNTIME_TURN=seat-7x", "B=2"});
  // Reap ours once it dies, so that its group disappears.
  std::thread reaper([ours] { ::waitpid(ours, nullptr, 0); });

  // Three refusals: another marker, an empty marker although the group exists, and group 1. The
  // last matters because a signal sent to -1 goes to every process we may signal. None of them may
  // log or kill.
  EXPECT_FALSE(KillOrphan(stranger, "seat-7", log));
  EXPECT_FALSE(KillOrphan(ours, "", log));
  EXPECT_FALSE(KillOrphan(1, "seat-7", log));
  EXPECT_EQ(logs.str(), "");
  EXPECT_TRUE(groupAlive(stranger));

  EXPECT_TRUE(KillOrphan(ours, "seat-7", log));
  // Until the leader is reaped its zombie keeps the group in existence, so the check that the
  // group is gone has to wait for the reaper.
  reaper.join();
  EXPECT_FALSE(groupAlive(ours));
  EXPECT_THAT(logs.str(),
              HasSubstr("level=WARN msg=\"killing an orphaned worker group\" "
                        "pgid=" +
                        std::to_string(ours) + " turn=seat-7"));
  // Gone now: nothing to kill.
  EXPECT_FALSE(KillOrphan(ours, "seat-7", log));

  ::kill(-stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

TEST(KillMarked, GroupsOfTheMarkedTurnsOnly) {
  StringWriter logs;
  Logger log(&logs, Level::kInfo);
  pid_t a = SpawnGroup({"TRUVEL_RUNTIME_TURN=seat/7"});
  pid_t b = SpawnGroup({"X=1", "TRUVEL_RUNTIME_TURN=seat/8"});
  pid_t stranger = SpawnGroup({"TRUVEL_RUNTIME_TURN=seat/70"});
  std::thread reaper([a, b] {
    ::waitpid(a, nullptr, 0);
    ::waitpid(b, nullptr, 0);
  });
  // The empty marker must match no process; otherwise it could pick up groups that belong to
  // nobody here.
  EXPECT_EQ(KillMarked({"", "other/1"}, log), 0);
  // Both groups go in one call and the result counts groups. "seat/70" must survive although it
  // begins with "seat/7".
  EXPECT_EQ(KillMarked({"seat/7", "seat/8"}, log), 2);
  reaper.join();
  EXPECT_FALSE(groupAlive(a));
  EXPECT_FALSE(groupAlive(b));
  EXPECT_TRUE(groupAlive(stranger));
  EXPECT_THAT(logs.str(),
              HasSubstr("pgid=" + std::to_string(a) + " turn=seat/7"));
  ::kill(-stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

// ---- resources ----

// Open descriptors, leaving out eventfds: contexts keep a pool of those for
// reuse, which grows with the number of threads waiting at once.
int CountFds() {
  auto names = ListDir("/proc/self/fd");
  if (!names) return -1;
  int n = 0;
  for (const auto& name : *names) {
    char target[256];
    std::string path = "/proc/self/fd/" + name;
    // readlink adds no terminating zero, so the target is compared by length. A link that can no
    // longer be read still counts, as happens for a descriptor closed since the listing; the
    // counts before and after treat it alike.
    ssize_t len = ::readlink(path.c_str(), target, sizeof target - 1);
    if (len > 0 &&
        std::string_view(target, size_t(len)) == "anon_inode:[eventfd]") {
      continue;
    }
    n++;
  }
  return n;
}

// Children of ours that have ended but were never reaped.
int CountZombieChildren() {
  int n = 0;
  auto names = ListDir("/proc");
  if (!names) return -1;
  std::string me = std::to_string(::getpid());
  for (const auto& name : *names) {
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f("/proc/" + name + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto p = s.rfind(')');
    if (p == std::string::npos) continue;
    // After the last ')' come the state and the parent's id: "77 (sh) Z 42 ..." yields "Z" and
    // "42". Other parents' zombies are left out, since they say nothing about whether Run reaps
    // its workers.
    std::istringstream rest(s.substr(p + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == me) n++;
  }
  return n;
}

TEST(Run, NoLeakedDescriptorsOrZombiesOverManyRuns) {
  StringWriter logs;
  auto l = Quick(&logs);
  // Warm up whatever the first run allocates once (the context timer, ...).
  Spec warm;
  warm.Path = "/bin/true";
  ASSERT_TRUE(l->Run(Context::Background(), warm, {}).ok());
  // Taken after the warm-up run, so that descriptors opened once and kept do not look like a leak.
  int before = CountFds();

  const int kRuns = 300;
  const int kThreads = 4;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      // Four threads share one launcher and make 75 runs each, so Run must bear concurrent calls.
      for (int i = 0; i < kRuns / kThreads; i++) {
        StringReader in("hello");
        StringWriter out, err;
        Spec s;
        s.Stdin = &in;
        s.Stdout = &out;
        s.Stderr = &err;
        Error e;
        // Adding the thread number shifts the order, so that different kinds of run overlap: an
        // echo, a failing exit and a cancellation. Wrong results are counted and checked once
        // after the joins.
        switch ((i + t) % 3) {
          case 0:
            s.Path = Agent("echo_stdin.sh");
            e = l->Run(Context::Background(), s, {});
            if (!e.ok() || out.str() != "hello") failures++;
            break;
          case 1:
            s.Path = Agent("exit_with.sh");
            s.Args = {"3", "", "bad"};
            e = l->Run(Context::Background(), s, {});
            if (e.message() != "exit status 3") failures++;
            break;
          default: {
            auto [ctx, cancel] = WithCancel(Context::Background());
            s.Path = "/bin/sleep";
            s.Args = {"600"};
            e = l->Run(ctx, s, [c = cancel](int) { c(); });
            if (!Is(e, ErrCanceled)) failures++;
          }
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Counting makes sense only after the joins, since a run in progress holds pipes and a child of
  // its own.
  EXPECT_EQ(CountFds(), before);
  EXPECT_EQ(CountZombieChildren(), 0);
}

// ---- systemd, where this host has it ----

TEST(Run, InsideASystemdScopeWhereAvailable) {
  std::string reason;
  scopeCaps caps = detectScope(hostProbe(), &reason);
  // The memory controller is required because the ceiling is the only limit set below; without it
  // no scope would be used.
  if (caps.run.empty() || !caps.memory) {
    GTEST_SKIP() << "no usable systemd user manager here: " << reason;
  }
  StringWriter logs, out;
  auto l = newProcLauncher(Logger(&logs, Level::kInfo), caps, "");
  Spec s;
  // systemd refuses a second unit of the same name, so the process id keeps test programs running
  // side by side apart.
  s.Name = "truvel-launcher-test-" + std::to_string(::getpid());
  s.Path = Agent("exit_with.sh");
  s.Args = {"0", "in scope"};
  // A limit must be set for the scope to be used at all: with neither quota nor ceiling, linuxWrap
  // starts the worker directly.
  s.MemoryBytes = 256 << 20;
  s.Stdout = &out;
  EXPECT_TRUE(l->Run(Context::Background(), s, {}).ok());
  EXPECT_EQ(out.str(), "in scope");
}

}  // namespace
}  // namespace truvel::platform
