// The long partition soak: three machines as network namespaces (a
// JetStream node, a daemon and a runtime each), cut apart and healed round
// after round, with kill -9 of a node, a daemon or a runtime during the
// cuts, and slow links now and then; senders on the majority side every
// round, and on the cut-off machine too (which must refuse). At the end
// every send answered ok must have exactly one answer.
//
//   partition_soak_bench [ROUNDS] [PER_ROUND]   (default 22 and 20: about
//                                                1,100 messages ok'd)
//
// Prints what it counted; exits 1 when the exactly-once property failed,
// 77 when namespaces cannot be made here.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/wait.h"
#include "partition/checks.h"
#include "partition/cluster.h"
#include "partition/netns.h"

namespace truvel::bench {
namespace {

using namespace std::chrono_literals;
using partition::Cluster;
using partition::Machines;

int Soak(int rounds, int per_round) {
  if (std::string why = partition::CannotMakeNamespaces(); !why.empty()) {
    std::fprintf(stderr, "partition soak: skipped: %s\n", why.c_str());
    return 77;
  }
  Machines m;
  if (Error e = m.Make(); e) {
    std::fprintf(stderr, "partition soak: %s\n", e.message().c_str());
    return 1;
  }
  size_t taken_while_cut = 0, kills = 0, cuts = 0;
  std::vector<double> heal_secs;
  partition::Tally t;
  auto started = std::chrono::steady_clock::now();
  {
    Cluster c(m);
    if (Error e = c.Start(0.05); e) {
      std::fprintf(stderr, "partition soak: %s\n", e.message().c_str());
      return 1;
    }
    for (int r = 0; r < rounds; r++) {
      const int x = r % 3;
      const bool slow = r % 5 == 4;
      if (slow) {
        for (int i = 0; i < 3; i++) (void)m.Slow(i, 40, 20);
      }
      Error cut =
          m.CutOff(x, r % 2 ? Machines::Cut::kLoss : Machines::Cut::kLinkDown);
      if (cut) {
        std::fprintf(stderr, "cut: %s\n", cut.message().c_str());
        return 1;
      }
      cuts++;
      // Seen cut off before its send is tried: until then it may still
      // take a message it can keep.
      (void)testkit::Eventually(
          [&] { return c.Connected(x) == std::optional<bool>(false); }, 90s);
      if (c.Send(x, Cluster::SeatOf(x), "cut-" + std::to_string(r))) {
        taken_while_cut++;
      }
      // A kill in every other round, of a node, a daemon or a runtime in
      // turn, on any machine; all come back after the heal.
      int kind = -1, victim = (x + 1 + r / 2) % 3;
      if (r % 2 == 1) {
        kind = (r / 2) % 3;
        kills++;
        // A node killed while another machine is cut leaves no majority
        // anywhere: it comes back before the round's sends, still in the
        // cut, or every send of the round would wait out its timeout.
        if (kind == 0) {
          c.KillNode(victim);
          (void)c.StartNode(victim);
        }
        if (kind == 1) c.KillDaemon(victim);
        if (kind == 2) c.KillRuntime(victim);
      }
      for (int f = 0; f < 3; f++) {
        if (f == x) continue;
        for (int k = 0; k < per_round / 2; k++) {
          for (int to = 0; to < 3; to++) {
            std::string id = "m" + std::to_string(r) + "-" + std::to_string(f) +
                             std::to_string(to) + "-" + std::to_string(k);
            // Tried again by the same id, as a user would, a few times.
            for (int a = 0; a < 3 && !c.Send(f, Cluster::SeatOf(to), id); a++) {
            }
          }
        }
      }
      (void)m.Heal(x);
      if (slow) {
        for (int i = 0; i < 3; i++) (void)m.Heal(i);
      }
      if (kind == 1) (void)c.StartDaemon(victim);
      if (kind == 2) c.StartRuntime(victim);
      auto healed = std::chrono::steady_clock::now();
      // A fresh id for every try: one sent again after the duplicate
      // window is a new message, which a seat that answered the first
      // rightly leaves unanswered.
      int tries = 0;
      bool back = testkit::Eventually(
          [&] {
            return c.SendWait(
                x, Cluster::SeatOf(x),
                "heal-" + std::to_string(r) + "-" + std::to_string(tries++),
                30s);
          },
          300s);
      if (back) {
        heal_secs.push_back(std::chrono::duration<double>(
                                std::chrono::steady_clock::now() - healed)
                                .count());
      }
      std::fprintf(stderr,
                   "round %d: machine %d cut, kill %d of %d, %zu ok'd, "
                   "answered again %s\n",
                   r, x, kind, victim, c.Okd().size(), back ? "yes" : "NO");
    }
    t = partition::Settle(c, 0, 600s);
  }
  size_t left = m.Pids().size();
  m.Remove();
  std::sort(heal_secs.begin(), heal_secs.end());
  auto at = [&](double q) {
    return heal_secs.empty() ? 0.0
                             : heal_secs[size_t(q * (heal_secs.size() - 1))];
  };
  std::printf(
      "partitions and heals: %zu\nkills (node, daemon, runtime in turn): %zu\n"
      "messages ok'd: %zu\nanswered once: %zu\nduplicates: %zu\n"
      "unanswered: %zu\nworkers run twice at once: %zu\n"
      "sends taken by a cut-off machine: %zu\nprocesses left: %zu\n"
      "cut-off seat answered again after the heal: min %.1fs, median %.1fs, "
      "max %.1fs (%zu of %zu rounds)\ntook: %.0fs\n",
      cuts, kills, t.okd, t.once, t.duplicates, t.unanswered, t.overlaps.size(),
      taken_while_cut, left, at(0), at(0.5), at(1), heal_secs.size(), cuts,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
          .count());
  for (const auto& b : t.bad) std::printf("  %s\n", b.c_str());
  bool ok = t.unanswered == 0 && t.duplicates == 0 && t.overlaps.empty() &&
            left == 0 && t.once == t.okd;
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace truvel::bench

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 22;
  int per_round = argc > 2 ? std::atoi(argv[2]) : 20;
  return truvel::bench::Soak(std::max(rounds, 1), std::max(per_round, 2));
}
