// Publishes per second and the publish -> pull -> ack cycle on a stream
// kept once (R1) and three times (R3) by a three-node JetStream cluster on
// the partition harness's namespaces, in the same run: through the NATS
// store as the daemon uses it, and beside each a raw nats.c floor doing
// exactly the timed path's work (a js_PublishMsg with the store's headers
// and message id, waiting for its ack; a fetch of one and a synchronous
// ack).
//
//   replicas_bench [PUBLISHES] [CYCLES]   (default 2000 and 500)
//
// Exits 77 when namespaces cannot be made here.
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "daemon/nats_store.h"
#include "kit/process.h"
#include "kit/wait.h"
#include "partition/netns.h"

namespace truvel::bench {
namespace {

using namespace std::chrono_literals;
using partition::Machines;
using Clock = std::chrono::steady_clock;

// Falls back to the bare name when neither fixed path is executable, which leaves the lookup to
// whatever starts the program.
std::string NatsServer() {
  for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "nats-server";
}

const std::string kData(256, 'x');

// StorePath fills the first two figures and RawPath the two raw ones, so one Row goes through both
// calls for a replica count.
struct Row {
  double pubs_per_s = 0, cycle_us = 0, raw_pubs_per_s = 0, raw_cycle_us = 0;
};

// The daemon's path: the store's Publish, and Publish + Fetch + Ack.
bool StorePath(int replicas, const std::string& url, int pubs, int cycles,
               Row& row) {
  // RawPath derives the same names. For 3 replicas the stream is "R3" and takes every subject
  // under "r3.", so the two streams never claim the same subject.
  std::string s = "R" + std::to_string(replicas);
  std::string lower = "r" + std::to_string(replicas);
  daemon::NatsOptions o;
  o.urls = {url};
  o.replicas = replicas;
  o.streams = {daemon::StreamConfig{s, {lower + ".>"}, {}}};
  std::unique_ptr<daemon::MessageStore> store;
  // The servers have only just been started, so opening is retried until the cluster can serve the
  // stream. The clock starts later and leaves this wait out.
  if (!testkit::Eventually(
          [&] {
            auto st = daemon::OpenNatsMessageStore(o);
            if (st) store = std::move(*st);
            return bool(st);
          },
          60s)) {
    return false;
  }
  daemon::Message m;
  m.subject = lower + ".pub";
  m.data = kData;
  m.sender = "spiffe://local/user/bench";
  m.verified = true;
  auto t0 = Clock::now();
  for (int i = 0; i < pubs; i++) {
    // JetStream drops a repeated message id within its duplicate window, so each loop has its own
    // prefix (p-, c-, rp-, rc-) followed by a counter.
    if (!store->Publish(m, "p-" + std::to_string(i))) return false;
  }
  row.pubs_per_s =
      pubs / std::chrono::duration<double>(Clock::now() - t0).count();
  // The result is an error, so true means failure here, the opposite of the Publish check above.
  if (store->AddConsumer({"local/bench", s, lower + ".cycle", 30s})) {
    return false;
  }
  m.subject = lower + ".cycle";
  t0 = Clock::now();
  for (int i = 0; i < cycles; i++) {
    if (!store->Publish(m, "c-" + std::to_string(i))) return false;
    std::vector<daemon::Delivery> got;
    // An empty fetch is not a failure: the loop asks again, and the time spent waiting counts
    // towards the cycle.
    while (got.empty()) {
      auto d = store->Fetch(Context(), "local/bench", 1, 5s);
      if (!d) return false;
      got = std::move(*d);
    }
    if (store->Ack(got[0].ack_id, daemon::AckKind::kAck)) return false;
  }
  // Mean time of one whole cycle: 500 cycles in 1 s give 2000 us.
  row.cycle_us =
      std::chrono::duration<double, std::micro>(Clock::now() - t0).count() /
      cycles;
  store->Close();
  return true;
}

// The floor: nats.c alone, on a stream made the same way (the store made
// it above), publishing what the store publishes.
bool RawPath(int replicas, const std::string& url, int pubs, int cycles,
             Row& row) {
  std::string s = "R" + std::to_string(replicas);
  std::string lower = "r" + std::to_string(replicas);
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK ||
      natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) {
    return false;
  }
  auto publish = [&](const std::string& subject, const std::string& id) {
    natsMsg* msg = nullptr;
    natsMsg_Create(&msg, subject.c_str(), nullptr, kData.data(),
                   int(kData.size()));
    // The sender and the verified flag repeat what StorePath sets on its message.
    natsMsgHeader_Set(msg, "Truvel-Store-Time", "1700000000000000000");
    natsMsgHeader_Set(msg, "Truvel-Store-Sender", "spiffe://local/user/bench");
    natsMsgHeader_Set(msg, "Truvel-Store-Verified", "1");
    jsPubOptions po;
    jsPubOptions_Init(&po);
    // The options only borrow this pointer; id outlives the synchronous publish below.
    po.MsgId = id.c_str();
    jsPubAck* pa = nullptr;
    natsStatus st = js_PublishMsg(&pa, js, msg, &po, nullptr);
    // js_PublishMsg leaves the message with its caller, so it is destroyed here whether or not the
    // publish succeeded.
    natsMsg_Destroy(msg);
    if (pa) jsPubAck_Destroy(pa);
    return st == NATS_OK;
  };
  // From here failures clear this flag instead of returning, so the handles are still released at
  // the end.
  bool ok = true;
  auto t0 = Clock::now();
  for (int i = 0; i < pubs && ok; i++) {
    ok = publish(lower + ".rawpub", "rp-" + std::to_string(i));
  }
  row.raw_pubs_per_s =
      pubs / std::chrono::duration<double>(Clock::now() - t0).count();
  natsSubscription* sub = nullptr;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = s.c_str();
  so.Config.AckPolicy = js_AckExplicit;
  std::string subj = lower + ".rawcycle";
  // The consumer is limited to the .rawcycle subject, so the backlog of .rawpub messages is never
  // fetched.
  ok = ok && js_PullSubscribe(&sub, js, subj.c_str(), "rawbench", nullptr, &so,
                              nullptr) == NATS_OK;
  t0 = Clock::now();
  for (int i = 0; i < cycles && ok; i++) {
    ok = publish(subj, "rc-" + std::to_string(i));
    natsMsgList list{};
    // A timeout leaves the count at 0 and fetches again; any other failure clears ok. Leaving the
    // loop with ok still set therefore means that Msgs[0] exists.
    while (ok && list.Count == 0) {
      natsStatus st = natsSubscription_Fetch(&list, sub, 1, 5000, nullptr);
      ok = st == NATS_OK || st == NATS_TIMEOUT;
    }
    if (ok) ok = natsMsg_AckSync(list.Msgs[0], nullptr, nullptr) == NATS_OK;
    // The list owns its messages, so it goes only after the ack has used one.
    natsMsgList_Destroy(&list);
  }
  row.raw_cycle_us =
      std::chrono::duration<double, std::micro>(Clock::now() - t0).count() /
      cycles;
  // Released in reverse order of creation; sub is still null if subscribing failed or was never
  // reached.
  if (sub) natsSubscription_Destroy(sub);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return ok;
}

int Run(int pubs, int cycles) {
  if (std::string why = partition::CannotMakeNamespaces(); !why.empty()) {
    std::fprintf(stderr, "replicas bench: skipped: %s\n", why.c_str());
    return 77;
  }
  Machines m;
  if (Error e = m.Make(); e) {
    std::fprintf(stderr, "replicas bench: %s\n", e.message().c_str());
    return 1;
  }
  char tmpl[] = "/tmp/tvrb.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string routes;
  // Every node gets the same list of all three routes, its own included.
  for (int j = 0; j < 3; j++) {
    routes += (j ? "," : "") + std::string("nats://") + Machines::Address(j) +
              ":6222";
  }
  std::vector<std::unique_ptr<testkit::Process>> nodes;
  for (int i = 0; i < 3; i++) {
    std::string a = Machines::Address(i);
    // Ports can repeat because each node listens on its own address; the store folder and log are
    // separate per node, while the cluster name must match.
    nodes.push_back(std::make_unique<testkit::Process>(
        "/usr/sbin/ip",
        m.In(i,
             {NatsServer(), "-js", "-sd", dir + "/n" + std::to_string(i), "-n",
              "n" + std::to_string(i), "-a", a, "-p", "4222", "--cluster_name",
              "tvb", "--cluster", "nats://" + a + ":6222", "--routes", routes}),
        dir + "/n" + std::to_string(i) + ".log",
        dir + "/n" + std::to_string(i) + ".log"));
  }
  Row r1, r3;
  bool ok = true;
  std::string url = "nats://" + Machines::Address(0) + ":4222";
  // The order matters: RawPath uses the stream that StorePath has just created, and the first
  // failure skips the rest.
  Error e = m.RunIn(0, [&] {
    ok = StorePath(1, url, pubs, cycles, r1) &&
         RawPath(1, url, pubs, cycles, r1) &&
         StorePath(3, url, pubs, cycles, r3) &&
         RawPath(3, url, pubs, cycles, r3);
  });
  // The servers go before the namespaces they run in and the folder they write to.
  nodes.clear();
  m.Remove();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // e reports trouble running inside the namespace and ok a failed measurement, so either one
  // discards the figures.
  if (e || !ok) {
    std::fprintf(stderr, "replicas bench: failed %s\n", e.message().c_str());
    return 1;
  }
  std::printf("%-4s %14s %14s %16s %16s\n", "", "store pub/s", "raw pub/s",
              "store cycle us", "raw cycle us");
  for (auto [name, r] : {std::pair{"R1", r1}, std::pair{"R3", r3}}) {
    std::printf("%-4s %14.0f %14.0f %16.0f %16.0f\n", name, r.pubs_per_s,
                r.raw_pubs_per_s, r.cycle_us, r.raw_cycle_us);
  }
  return 0;
}

}  // namespace
}  // namespace truvel::bench

int main(int argc, char** argv) {
  int pubs = argc > 1 ? std::atoi(argv[1]) : 2000;
  int cycles = argc > 2 ? std::atoi(argv[2]) : 500;
  // atoi gives 0 for text that is no number, so "abc" or "-5" becomes 1 and the divisions by these
  // counts stay defined.
  return truvel::bench::Run(std::max(pubs, 1), std::max(cycles, 1));
}
