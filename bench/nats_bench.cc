// The messaging store on JetStream beside the embedded one, in the same run:
// persisted publishes per second and the publish -> pull -> ack cycle, and
// the raw JetStream publish of the C client to the same server for scale.
// Needs nats-server; skipped without it.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "daemon/nats_server_fixture.h"
#include "daemon/nats_store.h"
#include "daemon/store.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

// Drives both stores through the same MessageStore interface, with the benchmark argument choosing
// SQLite (0) or JetStream (1). OpenStore marks the run as skipped and returns null when a store
// can't be opened, and the benchmarks test for that before their loops. The SQLite file lives in a
// temporary folder made for each run, while the NATS server is shared by the whole process.
const std::string kPayload(200, 'x');
const std::string kInbox = "seats.local.alpha.inbox";

// One server for the whole run, stopped at exit.
testing::NatsServer* Server() {
  // Both statics are set up on the first call only, so a failed start is remembered and later
  // calls return null without trying again.
  static testing::NatsServer s;
  static bool ok = s.Start();
  return ok ? &s : nullptr;
}

std::unique_ptr<MessageStore> OpenStore(benchmark::State& state, bool nats,
                                        const std::string& dir) {
  Result<std::unique_ptr<MessageStore>> s;
  if (nats) {
    if (!Server()) {
      state.SkipWithError("no nats-server");
      return nullptr;
    }
    NatsOptions o;
    o.urls = {Server()->url()};
    s = OpenNatsMessageStore(o);
  } else {
    SqliteOptions o;
    o.path = dir + "/bench.db";
    s = OpenSqliteMessageStore(o);
  }
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return nullptr;
  }
  return std::move(*s);
}

std::string TempDir() {
  char tmpl[] = "/tmp/tvnb.XXXXXX";
  return mkdtemp(tmpl);
}

void BM_StorePublish(benchmark::State& state) {
  std::string dir = TempDir();
  auto store = OpenStore(state, state.range(0) == 1, dir);
  if (store) {
    Message m;
    m.subject = kInbox;
    m.data = kPayload;
    for (auto _ : state) {
      if (!store->Publish(m, "")) state.SkipWithError("publish failed");
    }
    state.SetItemsProcessed(state.iterations());
    store->Close();
  }
  std::filesystem::remove_all(dir);
}
// Wall time is used because waiting for the disk or the server hardly shows in this thread's CPU
// time.
BENCHMARK(BM_StorePublish)->ArgName("nats")->Arg(0)->Arg(1)->UseRealTime();

void BM_StoreCycle(benchmark::State& state) {
  std::string dir = TempDir();
  auto store = OpenStore(state, state.range(0) == 1, dir);
  std::string consumer = "bench/cycle" + std::to_string(state.range(0));
  if (store && store->AddConsumer({consumer, std::string(kSeatsStream),
                                   "seats.local.cycle.inbox", 30s})) {
    state.SkipWithError("consumer");
  } else if (store) {
    Message m;
    // A subject other than kInbox, so messages that BM_StorePublish left on the shared server
    // don't reach this consumer.
    m.subject = "seats.local.cycle.inbox";
    m.data = kPayload;
    for (auto _ : state) {
      if (!store->Publish(m, "")) state.SkipWithError("publish failed");
      auto got = store->Fetch(Context(), consumer, 1, 10s);
      // Exactly one message is needed, since the ack below indexes the first. A timeout or an
      // empty batch ends the loop.
      if (!got || got->size() != 1) {
        state.SkipWithError("fetch failed");
        break;
      }
      // Acknowledging within the pass keeps a backlog from building up, so each pass fetches the
      // message it has just published.
      if (store->Ack((*got)[0].ack_id, AckKind::kAck)) {
        state.SkipWithError("ack failed");
      }
    }
    state.SetItemsProcessed(state.iterations());
  }
  if (store) store->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreCycle)->ArgName("nats")->Arg(0)->Arg(1)->UseRealTime();

// The C client's own JetStream publish, acknowledged, to a stream of its own.
void BM_RawJetStreamPublish(benchmark::State& state) {
  if (!Server()) {
    state.SkipWithError("no nats-server");
    return;
  }
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  if (natsConnection_ConnectTo(&nc, Server()->url().c_str()) != NATS_OK ||
      natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) {
    state.SkipWithError("connect");
    return;
  }
  // Covers raw.x, used below, and stays apart from the seats subjects, because JetStream refuses
  // streams whose subjects overlap.
  const char* subjects[] = {"raw.>"};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = "RAW";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  jsStreamInfo* si = nullptr;
  // A failure isn't reported here: with no stream to take the message, js_Publish gets no
  // acknowledgement and the loop reports that instead. The info is freed only when the call
  // succeeded and filled it in.
  if (js_AddStream(&si, js, &cfg, nullptr, nullptr) == NATS_OK) {
    jsStreamInfo_Destroy(si);
  }
  for (auto _ : state) {
    // js_Publish returns once the server has acknowledged the message, so a pass times a full
    // round trip. The acknowledgement is allocated for each publish and has to be freed each time.
    jsPubAck* pa = nullptr;
    if (js_Publish(&pa, js, "raw.x", kPayload.data(), int(kPayload.size()),
                   nullptr, nullptr) != NATS_OK) {
      state.SkipWithError("publish failed");
      break;
    }
    jsPubAck_Destroy(pa);
  }
  state.SetItemsProcessed(state.iterations());
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}
BENCHMARK(BM_RawJetStreamPublish)->UseRealTime();

}  // namespace
}  // namespace truvel::daemon

BENCHMARK_MAIN();
