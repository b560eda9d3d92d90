/*
 * Runs each machine's node, daemon and runtime as child processes inside that machine's network
 * namespace, with `ip netns exec` in front of the command. Start writes the worker and the seats,
 * then brings up nodes, daemons and runtimes in that order. Sends record their ids in tried_ and
 * okd_; AnswerCounts and Overlaps later read the stream and the workers' shared folder for the
 * results to set against them. The folders lie outside the namespaces, so the test process can
 * still query a daemon or read its log while the machine's network is cut.
 */
#include "partition/cluster.h"

#include <nats/nats.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "base/format.h"
#include "kit/wait.h"

namespace truvel::partition {

using namespace std::chrono_literals;

namespace {

constexpr const char* kIp = "/usr/sbin/ip";

std::string NatsServerPath() {
  for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server",
                        "/usr/local/bin/nats-server"}) {
    if (access(p, X_OK) == 0) return p;
  }
  // With no match the lookup is left to the PATH search that `ip netns exec` does.
  return "nats-server";
}

std::string NodeURL(int i) {
  return "nats://" + Machines::Address(i) + ":4222";
}

// A turn's worker: marks its message as in hand while it runs, and notes
// the message when a live worker already had it in hand; then answers.
constexpr const char* kWorker = R"(#!/bin/sh
cat >/dev/null
d="@SHARED@/running/$TRUVEL_MSG_ID"
if ! mkdir "$d" 2>/dev/null; then
  other=$(cat "$d/pid" 2>/dev/null)
  if [ -n "$other" ] && kill -0 "$other" 2>/dev/null; then
    echo "$TRUVEL_MSG_ID" >>"@SHARED@/overlap"
  fi
  mkdir -p "$d"
fi
echo $$ >"$d/pid"
sleep "$1"
rm -rf "$d"
printf '{"kind":"done","text":"answer to %s"}\n' "$TRUVEL_MSG_ID"
)";

}  // namespace

// Each machine's programs go in the reverse of their start order, and the shared folder last,
// since workers write into it. The null and empty checks cover a cluster that was never started or
// whose Start returned early.
Cluster::~Cluster() {
  for (auto& s : sites_) {
    if (s.stack) {
      s.stack->runtime.reset();
      s.stack->daemon.reset();
    }
    s.node.reset();
  }
  if (!shared_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(shared_, ec);
  }
}

std::string Cluster::NodeConfig(int i) const {
  // The list names this node too, so it is the same text on each machine; nats-server recognises a
  // route to itself.
  std::string routes;
  for (int j = 0; j < Machines::kCount; j++) {
    routes += (j ? ", " : "") + std::string("nats://") + Machines::Address(j) +
              ":6222";
  }
  // Pings every second on clients and routes, so that a cut is seen in
  // seconds rather than the minutes of the defaults.
  return Sprintf(
      "server_name: n%d\nlisten: \"%s:4222\"\nping_interval: \"1s\"\n"
      "ping_max: 3\nwrite_deadline: \"2s\"\n"
      "jetstream { store_dir: \"%s/js\" }\n"
      "cluster {\n  name: tvp\n  listen: \"%s:6222\"\n  routes: [%s]\n}\n",
      int64_t(i), Machines::Address(i), sites_[i].node_dir,
      Machines::Address(i), routes);
}

// Success means only that the process was launched, not that the node joined the cluster;
// StartDaemon's retries and Start's health check absorb that delay. A restart uses the same
// store_dir, so the node comes back with the JetStream data it had on disk.
Error Cluster::StartNode(int i) {
  Site& s = sites_[i];
  std::string conf = s.node_dir + "/node.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server reads it.
  std::ofstream(conf) << NodeConfig(i);
  s.node = std::make_unique<testkit::Process>(
      kIp, m_.In(i, {NatsServerPath(), "-c", conf}), s.node_dir + "/node.out",
      s.node_dir + "/node.err");
  if (!s.node->ok()) return Errorf("nats-server n%d did not start", int64_t(i));
  return {};
}

// `ip netns exec` replaces itself with the program, so the signal hits nats-server directly.
// Waiting afterwards makes sure it is gone before the caller goes on, for instance to restart it
// on the same ports.
void Cluster::KillNode(int i) {
  if (!sites_[i].node) return;
  sites_[i].node->Signal(SIGKILL);
  (void)sites_[i].node->Wait();
}

// The limit is checked only after a failed attempt, so at least one is made and the total can run
// over: with 120s, an attempt begun at 119s may still poll for its full 60s.
Error Cluster::StartDaemon(int i, Duration limit) {
  testkit::Stack& st = *sites_[i].stack;
  SteadyTime until = SteadyAfter(limit);
  for (;;) {
    st.daemon = std::make_unique<testkit::Process>(
        kIp,
        m_.In(i, {testkit::Binary("truvel"), "daemon", "--socket", st.sock,
                  "--data", st.dir + "/data", "--nats", NodeURL(i),
                  "--nats-replicas", "3", "--ack-wait", "15s"}),
        st.dir + "/daemon.out", st.dir + "/daemon.err", st.Env());
    // Up once it answers; a daemon that ended found no stream leader yet
    // (the cluster still elects) and is started again.
    bool up = testkit::Eventually(
        [&] {
          return bool(st.client.Status(Context())) || st.daemon->Wait(0s) >= 0;
        },
        60s);
    // The poll also ends when the daemon has exited, so `up` alone does not prove that it answers;
    // asking again tells the two apart.
    if (up && st.client.Status(Context())) return {};
    st.daemon.reset();
    if (SteadyClock::now() > until) {
      return Errorf("daemon %d did not start:\n%s", int64_t(i), st.DaemonLog());
    }
    (void)Sleep(Context(), 500ms);  // between attempts, not for an event
  }
}

void Cluster::KillDaemon(int i) {
  auto& d = sites_[i].stack->daemon;
  if (!d) return;
  d->Signal(SIGKILL);
  (void)d->Wait();
}

void Cluster::StartRuntime(int i) {
  testkit::Stack& st = *sites_[i].stack;
  st.runtime = std::make_unique<testkit::Process>(
      kIp,
      m_.In(i, {testkit::Binary("truvel-runtime"), "run", "--config-dir",
                st.dir + "/seats", "--socket", st.sock, "--no-control"}),
      st.dir + "/runtime.out", st.dir + "/runtime.err", st.Env());
}

// A runtime killed this way cannot stop the worker it has running. One that lives on is what the
// pid check in the worker script finds when the message is run again.
void Cluster::KillRuntime(int i) {
  auto& r = sites_[i].stack->runtime;
  if (!r) return;
  r->Signal(SIGKILL);
  (void)r->Wait();
}

Error Cluster::Start(double worker_secs) {
  worker_secs_ = worker_secs;
  char tmpl[] = "/tmp/tvpart.XXXXXX";
  shared_ = mkdtemp(tmpl);
  // The worker claims a message with a plain mkdir, which is atomic but fails when the parent is
  // missing, so running/ must exist before the first turn.
  std::filesystem::create_directories(shared_ + "/running");
  std::string worker = shared_ + "/worker.sh";
  std::string script = kWorker;
  for (size_t at = script.find("@SHARED@"); at != std::string::npos;
       at = script.find("@SHARED@", at)) {
    // 8 is the length of "@SHARED@". The path put in does not contain the marker, so searching
    // again from the same position ends.
    script.replace(at, 8, shared_);
  }
  std::ofstream(worker) << script;
  chmod(worker.c_str(), 0755);
  // The folders must all exist before StartNode, which writes its configuration and output files
  // there. The worker's time becomes its first argument, 0.2 as "0.20", which the script hands to
  // sleep.
  for (int i = 0; i < Machines::kCount; i++) {
    Site& s = sites_[i];
    s.stack = std::make_unique<testkit::Stack>();
    s.node_dir = s.stack->dir + "/node";
    std::filesystem::create_directories(s.node_dir);
    s.stack->Seat(SeatOf(i),
                  {.command = worker, .args = {Sprintf("%.2f", worker_secs)}});
  }
  // All nodes are launched before the first daemon, because a stream with three replicas needs the
  // others present; one node alone would leave that daemon retrying until its limit.
  for (int i = 0; i < Machines::kCount; i++) {
    if (Error e = StartNode(i); e) return e;
  }
  for (int i = 0; i < Machines::kCount; i++) {
    if (Error e = StartDaemon(i); e) return e;
  }
  // The runtimes come once every machine's daemon can keep messages: a
  // cluster still forming is not the fault under test.
  bool healthy = testkit::Eventually(
      [&] {
        for (int i = 0; i < Machines::kCount; i++) {
          // Comparing with an engaged optional makes both "not connected" and "no answer" count as
          // unhealthy.
          if (Connected(i) != std::optional<bool>(true)) return false;
        }
        return true;
      },
      120s);
  if (!healthy)
    return Error::New("the cluster never became healthy:\n" + Logs());
  for (int i = 0; i < Machines::kCount; i++) StartRuntime(i);
  return {};
}

bool Cluster::Send(int from, const std::string& seat, const std::string& id) {
  testkit::Stack& st = *sites_[from].stack;
  // Noted before the run: a send that fails or times out may still have stored its message, and
  // its answers must be checked for duplicates too.
  tried_.insert(id);
  testkit::Ran r = testkit::Run(
      kIp,
      m_.In(from, {testkit::Binary("truvel"), "send", "--socket", st.sock,
                   "--msg-id", id, seat, "partition", "test"}),
      st.Env(), 60s);
  if (r.status == 0) okd_.insert(id);
  return r.status == 0;
}

// The process gets 30s more than --wait, so the program's own limit runs out first and it can
// report why: a limit of 60s gives it 90s.
bool Cluster::SendWait(int from, const std::string& seat, const std::string& id,
                       Duration limit) {
  testkit::Stack& st = *sites_[from].stack;
  tried_.insert(id);
  testkit::Ran r =
      testkit::Run(kIp,
                   m_.In(from, {testkit::Binary("truvel"), "send", "--socket",
                                st.sock, "--msg-id", id, "--wait",
                                FormatDuration(limit), seat, "after", "heal"}),
                   st.Env(), limit + 30s);
  // Ok'd once stored, answered or not: an exit of 1 after the store took
  // it still counts as a message that must be answered.
  if (r.status == 0) okd_.insert(id);
  if (r.status != 0) last_err_ = r.err;
  return r.status == 0;
}

testkit::Ran Cluster::Status(int i) {
  testkit::Stack& st = *sites_[i].stack;
  return testkit::Run(
      kIp, m_.In(i, {testkit::Binary("truvel"), "status", "--socket", st.sock}),
      st.Env(), 60s);
}

std::optional<bool> Cluster::Connected(int i) {
  auto st = sites_[i].stack->client.Status(Context());
  if (!st) return std::nullopt;
  return st->NATS.Connected;
}

// The connection is made inside RunIn because a socket belongs to the network namespace of the
// thread that creates it. RunIn joins that thread, so `leader` can be captured by reference.
std::string Cluster::StreamLeader(int via) {
  std::string leader;
  (void)m_.RunIn(via, [&] {
    natsOptions* o = nullptr;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    jsStreamInfo* si = nullptr;
    std::string url = NodeURL(via);
    // The chain stops at the first failure and leaves the later pointers null, which the cleanup
    // below tests for.
    if (natsOptions_Create(&o) == NATS_OK &&
        natsOptions_SetURL(o, url.c_str()) == NATS_OK &&
        natsOptions_SetTimeout(o, 2000) == NATS_OK &&
        natsConnection_Connect(&nc, o) == NATS_OK &&
        natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
        js_GetStreamInfo(&si, js, "SEATS", nullptr, nullptr) == NATS_OK &&
        si->Cluster != nullptr && si->Cluster->Leader != nullptr) {
      // Copied here because the name is freed along with si.
      leader = si->Cluster->Leader;
    }
    if (si) jsStreamInfo_Destroy(si);
    if (js) jsCtx_Destroy(js);
    if (nc) natsConnection_Destroy(nc);
    if (o) natsOptions_Destroy(o);
  });
  return leader;
}

// Reads the stream in pages, each starting after the last sequence seen: a page ending at 9 is
// followed by one from 10. An empty page ends the loop, but so does a failed read, so the counts
// may be partial; Settle copes by polling.
std::map<std::string, int> Cluster::AnswerCounts(int via) {
  // Counted after dedup: copies of one answer (one Nats-Msg-Id) are one
  // answer, as a reader that dedups by id sees them.
  std::map<std::string, std::set<std::string>> ids;
  where_.clear();
  uint64_t after = 0;
  for (;;) {
    auto page = testkit::ReadStream(sites_[via].stack->sock,
                                    "seats.local.*.done", after);
    if (!page || page->empty()) break;
    for (const auto& a : *page) {
      std::string id = a.json.value("in_reply_to", "");
      ids[id].insert(a.msg_id);
      // Every stored copy is listed, even those the set merges, so a report can show more places
      // than the count.
      where_[id] += Sprintf(" %s#%d(%s)", a.subject, int64_t(a.seq), a.msg_id);
      after = a.seq;
    }
  }
  std::map<std::string, int> n;
  // Two copies under one message id give 1; two answers with different ids give 2, which Settle
  // reports as a duplicate.
  for (const auto& [id, answers] : ids) n[id] = int(answers.size());
  return n;
}

// Workers append one line per clash, so an id can appear more than once.
std::vector<std::string> Cluster::Overlaps() const {
  std::vector<std::string> out;
  std::istringstream in(testkit::FileText(shared_ + "/overlap"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string Cluster::Logs() const {
  std::string out;
  auto tail = [](const std::string& t) {
    // Keeps the end of a long log: of 10000 bytes, the first 4000 are dropped.
    return t.size() > 6000 ? t.substr(t.size() - 6000) : t;
  };
  for (int i = 0; i < Machines::kCount; i++) {
    const auto& st = *sites_[i].stack;
    out += Sprintf(
        "--- machine %d daemon ---\n%s\n--- machine %d runtime ---\n%s\n",
        int64_t(i), tail(st.DaemonLog()), int64_t(i), tail(st.RuntimeLog()));
  }
  return out;
}

}  // namespace truvel::partition
