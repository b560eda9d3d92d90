// The messaging store on NATS JetStream. JetStream keeps everything that
// must survive a daemon: the messages, the duplicate window (keyed by
// Nats-Msg-Id), the durable consumers and their delivery counts. The daemon
// keeps only what belongs to one process: the deliveries it handed out and
// not yet settled, so that an ack id names a delivery of this daemon.
#include <algorithm>
#include <tuple>

#include "base/format.h"
#include "daemon/names.h"
#include "daemon/nats_conn.h"
#include "daemon/nats_message_store.h"

namespace truvel::daemon::jetstream {

using namespace std::chrono_literals;

// How often the stream is looked at, and how long a look may take: a
// cut-off node shows within a few seconds, and a slow link is no cut.
constexpr Duration kProbeEvery = 1s;
constexpr Duration kProbeWait = 3s;

// A link to a node is not a link to the streams: a node cut off from its
// cluster's majority still takes the connection, and may even answer
// reads of what it holds, but can keep nothing new. So the probe writes:
// one small message a second to a stream of its own, kept as many times
// as the daemon's streams and for a minute only, which succeeds exactly
// when a write to them could.
namespace {

constexpr const char* kProbeStream = "TRUVEL_PROBE";

Error EnsureProbeStream(jsCtx* js, int replicas) {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = jsErrCode(0);
  natsStatus s = js_GetStreamInfo(&si, js, kProbeStream, nullptr, &jerr);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(si);
    return {};
  }
  if (s != NATS_NOT_FOUND) {
    return NatsError(Sprintf("stream %s", kProbeStream), s, jerr);
  }
  const char* subjects[] = {"truvel.probe.>"};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = kProbeStream;
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_MemoryStorage;
  cfg.MaxMsgsPerSubject = 1;
  cfg.MaxAge = Nanos(std::chrono::minutes(1));
  cfg.Replicas = replicas;
  s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
  if (si) jsStreamInfo_Destroy(si);
  // Another daemon made it first: as good.
  if (s != NATS_OK && jerr != JSStreamNameExistErr) {
    return NatsError(Sprintf("stream %s", kProbeStream), s, jerr);
  }
  return {};
}

std::string ProbeSubject() { return "truvel.probe." + RandomHex(8); }

}  // namespace

Error NatsMessageStore::Open() {
  if (Error e = NatsConnect(opts_, &nopts_, &nc_, &js_); e) return e;
  for (const auto& st : opts_.streams) {
    if (Error e = ensureStream(st); e) return e;
  }
  // Messages stored by other daemons on the same stream are told by a
  // plain subscription to the stream's subjects: parked pulls wake on them
  // as on our own publishes.
  for (const auto& st : opts_.streams) {
    for (const auto& subj : st.subjects) {
      natsSubscription* sub = nullptr;
      natsStatus s = natsConnection_Subscribe(
          &sub, nc_, subj.c_str(), &NatsMessageStore::onStored, this);
      if (s != NATS_OK) return NatsError(Sprintf("watch %s", subj), s);
      watch_subs_.push_back(sub);
    }
  }
  if (opts_.streams.empty()) return {};
  if (Error e = EnsureProbeStream(js_, std::max(opts_.replicas, 1)); e) {
    return e;
  }
  std::tie(probe_ctx_, stop_probe_) = WithCancel(Context());
  auto t = StartThread([this] { probe(); });
  if (!t) return t.error();
  prober_ = std::move(*t);
  return {};
}

void NatsMessageStore::probe() {
  const std::string subject = ProbeSubject();
  bool was_ok = true;
  while (!probe_ctx_.WaitFor(kProbeEvery)) {
    if (natsConnection_Status(nc_) != NATS_CONN_STATUS_CONNECTED) continue;
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::min(kProbeWait, opts_.request_wait))
                     .count();
    jsPubAck* pa = nullptr;
    jsErrCode jerr = jsErrCode(0);
    natsStatus s = js_Publish(&pa, js_, subject.c_str(), "1", 1, &po, &jerr);
    if (pa) jsPubAck_Destroy(pa);
    bool ok = s == NATS_OK;
    std::string err;
    if (!ok) {
      err = NatsError("JetStream keeps nothing now", s, jerr).message();
    }
    {
      std::lock_guard lock(probe_mu_);
      stream_ok_ = ok;
      stream_err_ = err;
    }
    if (ok != was_ok) {
      if (ok) {
        opts_.log.Info("nats stream answers again", {});
      } else {
        opts_.log.Warn("nats stream out of reach", {{"err", err}});
      }
      if (opts_.on_link) opts_.on_link(ok);
    }
    was_ok = ok;
  }
}

bool NatsMessageStore::StreamReachable() {
  std::lock_guard lock(probe_mu_);
  return stream_ok_;
}

void NatsMessageStore::onStored(natsConnection*, natsSubscription*, natsMsg* m,
                                void* self) {
  static_cast<NatsMessageStore*>(self)->Changed(natsMsg_GetSubject(m));
  natsMsg_Destroy(m);
}

NetworkInfo NatsMessageStore::Network() {
  Use use(this);
  if (!use) return NatsNetwork(nullptr, opts_);
  NetworkInfo n = NatsNetwork(nc_, opts_);
  std::lock_guard lock(probe_mu_);
  if (n.connected && !stream_ok_) {
    n.connected = false;
    n.last_error = stream_err_;
  }
  return n;
}

void NatsMessageStore::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_.exchange(true)) {
      idle_.wait(lock, [&] { return users_ == 0 && torn_down_; });
      return;
    }
    idle_.wait(lock, [&] { return users_ == 0; });
  }
  for (natsSubscription* sub : watch_subs_) {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  watch_subs_.clear();
  // The prober uses the connection: it ends before the connection does.
  if (prober_.Joinable()) {
    stop_probe_();
    prober_.Join();
  }
  for (auto& [_, o] : out_) natsMsg_Destroy(o.msg);
  out_.clear();
  for (auto& [_, c] : consumers_) natsSubscription_Destroy(c->sub);
  for (auto& c : retired_) natsSubscription_Destroy(c->sub);
  consumers_.clear();
  retired_.clear();
  if (js_) jsCtx_Destroy(js_);
  if (nc_) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
  if (nopts_) natsOptions_Destroy(nopts_);
  js_ = nullptr;
  nc_ = nullptr;
  nopts_ = nullptr;
  std::lock_guard lock(mu_);
  torn_down_ = true;
  idle_.notify_all();
}

}  // namespace truvel::daemon::jetstream

namespace truvel::daemon {

Result<std::unique_ptr<MessageStore>> OpenNatsMessageStore(
    const NatsOptions& opts) {
  if (opts.urls.empty()) return Fail(Error::New("nats: no server URL"));
  auto s = std::make_unique<jetstream::NatsMessageStore>(opts);
  if (Error e = s->Open(); e) return Fail(e);
  return std::unique_ptr<MessageStore>(std::move(s));
}

}  // namespace truvel::daemon
