#include "partition/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "base/fd.h"
#include "base/format.h"
#include "kit/process.h"

namespace truvel::partition {

using namespace std::chrono_literals;

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kTc = "/usr/sbin/tc";
constexpr const char* kNsPrefix = "tvp";

Error RunTool(const std::string& prog, const std::vector<std::string>& args) {
  testkit::Ran r = testkit::Run(prog, args, {}, 30s);
  if (r.status == 0) return {};
  std::string line = prog;
  for (const auto& a : args) line += " " + a;
  return Errorf("%s: exit %d: %s", line, int64_t(r.status), r.err);
}

// The namespaces of runs whose process is gone: a test killed outright
// cannot remove its own.
void RemoveStale() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = e.path().filename();
    if (!name.starts_with(kNsPrefix)) continue;
    pid_t pid = std::atoi(name.c_str() + 3);
    if (pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) continue;
    testkit::Ran pids = testkit::Run(kIp, {"netns", "pids", name}, {}, 30s);
    for (size_t at = 0; at < pids.out.size();) {
      pid_t p = std::atoi(pids.out.c_str() + at);
      if (p > 0) kill(p, SIGKILL);
      at = pids.out.find('\n', at);
      if (at == std::string::npos) break;
      at++;
    }
    (void)RunTool(kIp, {"netns", "delete", name});
  }
}

}  // namespace

std::string CannotMakeNamespaces() {
  if (access(kIp, X_OK) != 0) return "no " + std::string(kIp) + " (iproute2)";
  if (access(kTc, X_OK) != 0) return "no " + std::string(kTc) + " (iproute2)";
  if (geteuid() != 0) return "network namespaces need root";
  std::string probe = Sprintf("%s%dprobe", kNsPrefix, int64_t(getpid()));
  if (Error e = RunTool(kIp, {"netns", "add", probe}); e) {
    return "cannot make a network namespace: " + e.message();
  }
  Error e = RunTool(kIp, {"-n", probe, "link", "add", "v0", "type", "veth",
                          "peer", "name", "v1"});
  (void)RunTool(kIp, {"netns", "delete", probe});
  if (e) return "cannot make links in a namespace: " + e.message();
  return {};
}

Error Machines::Ip(const std::vector<std::string>& args) const {
  return RunTool(kIp, args);
}

Error Machines::Tc(const std::string& ns,
                   const std::vector<std::string>& args) const {
  std::vector<std::string> a{"netns", "exec", ns, kTc};
  a.insert(a.end(), args.begin(), args.end());
  return RunTool(kIp, a);
}

Error Machines::Make() {
  RemoveStale();
  prefix_ = Sprintf("%s%d", kNsPrefix, int64_t(getpid())) + "-";
  made_ = true;
  if (Error e = Ip({"netns", "add", Bridge()}); e) return e;
  for (int i = 0; i < kCount; i++) {
    if (Error e = Ip({"netns", "add", Ns(i)}); e) return e;
  }
  std::string br = Bridge();
  if (Error e = Ip({"-n", br, "link", "add", "br0", "type", "bridge"}); e)
    return e;
  if (Error e = Ip({"-n", br, "link", "set", "br0", "up"}); e) return e;
  for (int i = 0; i < kCount; i++) {
    std::string ns = Ns(i);
    // Made inside the namespaces themselves, so that runs at once never
    // meet on a name.
    if (Error e = Ip({"-n", ns, "link", "add", "eth0", "type", "veth", "peer",
                      "name", Port(i), "netns", br});
        e) {
      return e;
    }
    if (Error e = Ip({"-n", br, "link", "set", Port(i), "master", "br0"}); e)
      return e;
    if (Error e = Ip({"-n", br, "link", "set", Port(i), "up"}); e) return e;
    if (Error e =
            Ip({"-n", ns, "addr", "add", Address(i) + "/24", "dev", "eth0"});
        e) {
      return e;
    }
    if (Error e = Ip({"-n", ns, "link", "set", "eth0", "up"}); e) return e;
    if (Error e = Ip({"-n", ns, "link", "set", "lo", "up"}); e) return e;
  }
  return {};
}

std::vector<pid_t> Machines::Pids() const {
  std::vector<pid_t> out;
  if (!made_) return out;
  for (int i = -1; i < kCount; i++) {
    std::string ns = i < 0 ? Bridge() : Ns(i);
    testkit::Ran r = testkit::Run(kIp, {"netns", "pids", ns}, {}, 30s);
    for (size_t at = 0; at < r.out.size();) {
      pid_t p = std::atoi(r.out.c_str() + at);
      if (p > 0) out.push_back(p);
      at = r.out.find('\n', at);
      if (at == std::string::npos) break;
      at++;
    }
  }
  return out;
}

void Machines::Remove() {
  if (!made_) return;
  // Whatever still runs in them, the tests' own processes included, goes
  // first: a namespace with a process left is not freed.
  for (pid_t p : Pids()) kill(p, SIGKILL);
  for (int i = 0; i < kCount; i++) (void)Ip({"netns", "delete", Ns(i)});
  (void)Ip({"netns", "delete", Bridge()});
  made_ = false;
}

std::vector<std::string> Machines::In(
    int i, const std::vector<std::string>& argv) const {
  std::vector<std::string> out{"netns", "exec", Ns(i)};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Puts `qdisc` on both ends of machine `i`'s link.
Error Machines::Qdisc(int i, const std::vector<std::string>& qdisc) const {
  std::vector<std::string> a{"qdisc", "replace", "dev", "eth0", "root"};
  a.insert(a.end(), qdisc.begin(), qdisc.end());
  if (Error e = Tc(Ns(i), a); e) return e;
  std::vector<std::string> b{"qdisc", "replace", "dev", Port(i), "root"};
  b.insert(b.end(), qdisc.begin(), qdisc.end());
  return Tc(Bridge(), b);
}

// Kernels built without netem (small VMs) still have tbf: a bucket of 60
// bytes passes no IP packet of TCP at all (a bare ack is 66), and a slow
// rate with a deep queue delays by how much is queued, unevenly.
Error Machines::CutOff(int i, Cut how) {
  if (how == Cut::kLinkDown) {
    return Ip({"-n", Bridge(), "link", "set", Port(i), "down"});
  }
  if (!Qdisc(i, {"netem", "loss", "100%"})) return {};
  return Qdisc(i, {"tbf", "rate", "8bit", "burst", "60", "limit", "60"});
}

Error Machines::Slow(int i, int delay_ms, int jitter_ms) {
  if (!Qdisc(i, {"netem", "delay", std::to_string(delay_ms) + "ms",
                 std::to_string(jitter_ms) + "ms"})) {
    return {};
  }
  return Qdisc(i, {"tbf", "rate", "1mbit", "burst", "8k", "latency",
                   std::to_string(delay_ms + jitter_ms) + "ms"});
}

Error Machines::Heal(int i) {
  // Whichever fault it had: a qdisc that is not there is no error here.
  (void)Tc(Ns(i), {"qdisc", "del", "dev", "eth0", "root"});
  (void)Tc(Bridge(), {"qdisc", "del", "dev", Port(i), "root"});
  return Ip({"-n", Bridge(), "link", "set", Port(i), "up"});
}

Error Machines::RunIn(int i, const std::function<void()>& fn) const {
  std::string path = "/run/netns/" + Ns(i);
  Error err;
  auto t = StartThread([&] {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Only this thread moves: setns on a thread leaves the others be.
    if (!fd || setns(fd.get(), CLONE_NEWNET) != 0) {
      err = Errorf("setns %s: %s", path, std::strerror(errno));
      return;
    }
    fn();
  });
  if (!t) return t.error();
  t->Join();
  return err;
}

}  // namespace truvel::partition
