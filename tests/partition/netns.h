// Three "machines" on this host: a network namespace each, joined by veth
// pairs to a bridge in a namespace of its own, so that one machine's link
// can be cut, slowed or healed while its programs keep running. Needs root
// (or CAP_NET_ADMIN) and iproute2; everything it made goes when it is
// dropped, and what a killed earlier run left is removed on the next.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread.h"

namespace truvel::partition {

class Machines {
 public:
  static constexpr int kCount = 3;

  Machines() = default;
  Machines(const Machines&) = delete;
  Machines& operator=(const Machines&) = delete;
  ~Machines() { Remove(); }

  // Makes the namespaces and their links; an error says why they cannot
  // be made here (the caller skips).
  Error Make();
  // Kills every process left in the namespaces, then removes them.
  void Remove();

  // The namespace of machine `i` and its address on the shared link.
  std::string Ns(int i) const { return prefix_ + "m" + std::to_string(i); }
  static std::string Address(int i) {
    return "10.99.0." + std::to_string(i + 1);
  }

  // `argv` run inside machine `i`: the argv to start.
  std::vector<std::string> In(int i,
                              const std::vector<std::string>& argv) const;

  // Faults on machine `i`'s link, both ways. Cut by taking the link down
  // or by losing every packet; Slow by a delay with jitter (netem; where
  // the kernel has none, a token bucket: packets dropped, or queued behind
  // a slow rate). Heal undoes either.
  enum class Cut { kLinkDown, kLoss };
  Error CutOff(int i, Cut how);
  Error Slow(int i, int delay_ms, int jitter_ms);
  Error Heal(int i);

  // Runs `fn` on a thread of its own inside machine `i`'s network, and
  // waits for it: sockets it makes reach the machines' addresses.
  Error RunIn(int i, const std::function<void()>& fn) const;

  // The processes left inside the namespaces.
  std::vector<pid_t> Pids() const;

 private:
  std::string Bridge() const { return prefix_ + "br"; }
  std::string Port(int i) const { return "p" + std::to_string(i); }
  Error Ip(const std::vector<std::string>& args) const;
  Error Tc(const std::string& ns, const std::vector<std::string>& args) const;
  Error Qdisc(int i, const std::vector<std::string>& qdisc) const;

  std::string prefix_;
  bool made_ = false;
};

// Whether the namespaces can be made here; empty when they can, else why
// not (for GTEST_SKIP).
std::string CannotMakeNamespaces();

}  // namespace truvel::partition
