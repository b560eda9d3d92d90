// The messaging store on NATS JetStream. JetStream keeps everything that
// must survive a daemon: the messages, the duplicate window (keyed by
// Nats-Msg-Id), the durable consumers and their delivery counts. The daemon
// keeps only what belongs to one process: the deliveries it handed out and
// not yet settled, so that an ack id names a delivery of this daemon.
#include <algorithm>

#include "base/format.h"
#include "daemon/nats_conn.h"
#include "daemon/nats_message_store.h"

namespace truvel::daemon::jetstream {

using namespace std::chrono_literals;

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
  return {};
}

void NatsMessageStore::onStored(natsConnection*, natsSubscription*, natsMsg* m,
                                void* self) {
  static_cast<NatsMessageStore*>(self)->Changed(natsMsg_GetSubject(m));
  natsMsg_Destroy(m);
}

NetworkInfo NatsMessageStore::Network() {
  Use use(this);
  if (!use) return NatsNetwork(nullptr, opts_);
  return NatsNetwork(nc_, opts_);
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
