// The three machines of a partition test, each running what a user's
// machine runs: one nats-server node of a three-node JetStream cluster,
// one `truvel daemon --nats` on that node (stream and archive kept three
// times) and one `truvel-runtime run` serving that machine's own exec
// seat. Sends go through `truvel send` run inside a machine. What the
// checks need is kept here: every id whose send was answered ok, the
// answers the stream holds, and the times a worker ran while another ran
// for the same message.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemonclient/client.h"
#include "kit/process.h"
#include "kit/stack.h"
#include "partition/netns.h"

namespace truvel::partition {

// One machine's programs. Its folder (sockets, data, seats, logs) is on
// the shared file system; only its network is its own.
struct Site {
  std::unique_ptr<testkit::Stack> stack;
  std::unique_ptr<testkit::Process> node;
  std::string node_dir;
};

class Cluster {
 public:
  explicit Cluster(Machines& m) : m_(m) {}
  ~Cluster();

  // Starts every node, then every daemon (retried until the cluster has
  // elected its leaders), then every runtime. `worker_secs` is how long
  // each turn's worker takes.
  Error Start(double worker_secs = 0.2);

  // The seat machine `i` serves.
  static std::string SeatOf(int i) { return "s" + std::to_string(i); }

  // `truvel send` inside machine `from` to `seat` with message id `id`:
  // true when it answered ok (the id is then kept as one that must be
  // answered once).
  bool Send(int from, const std::string& seat, const std::string& id);
  // `truvel send --wait` inside machine `from`: whether the answer came
  // within `limit`.
  bool SendWait(int from, const std::string& seat, const std::string& id,
                Duration limit);
  // `truvel status` inside machine `i`: its exit status and output.
  testkit::Ran Status(int i);
  // Whether machine `i`'s daemon says it is connected (nullopt while it
  // does not answer).
  std::optional<bool> Connected(int i);

  // kill -9 of machine `i`'s node, daemon or runtime, and their restart.
  void KillNode(int i);
  Error StartNode(int i);
  void KillDaemon(int i);
  Error StartDaemon(int i, Duration limit = std::chrono::seconds(120));
  void KillRuntime(int i);
  void StartRuntime(int i);

  // The server name of the SEATS stream's leader ("n0".."n2"), asked on
  // machine `via`; empty when none answers.
  std::string StreamLeader(int via);

  // Per id, how many answers the stream holds after dedup (distinct
  // Nats-Msg-Ids), read on machine `via`.
  std::map<std::string, int> AnswerCounts(int via);
  // Where the last AnswerCounts found each id's answers (subject#seq and
  // message id), for reports.
  std::string Where(const std::string& id) const {
    auto it = where_.find(id);
    return it == where_.end() ? "" : it->second;
  }
  // The ids ok'd so far, and those sent at all.
  const std::set<std::string>& Okd() const { return okd_; }
  const std::set<std::string>& Tried() const { return tried_; }
  // The message ids a worker ran for while another worker ran for it.
  std::vector<std::string> Overlaps() const;

  Site& site(int i) { return sites_[i]; }
  // What the last failed SendWait said.
  const std::string& LastError() const { return last_err_; }
  std::string Logs() const;

 private:
  std::string NodeConfig(int i) const;

  Machines& m_;
  std::string shared_;  // what every machine's workers share
  double worker_secs_ = 0.2;
  Site sites_[Machines::kCount];
  std::set<std::string> okd_, tried_;
  std::string last_err_;
  std::map<std::string, std::string> where_;
};

}  // namespace truvel::partition
