// The NATS store's durable pull consumers: fetching deliveries, and the
// acks, naks and progress that settle them. A delivery is known by the ack
// id JetStream gave it, for as long as its ack wait lasts.
#include <algorithm>

#include "base/format.h"
#include "daemon/limits.h"
#include "daemon/nats_conn.h"
#include "daemon/nats_message_store.h"

namespace truvel::daemon::jetstream {

using namespace std::chrono_literals;

namespace {
// How long a look without a wait may take to be answered.
constexpr Duration kLook = 10ms;
}  // namespace

Error NatsMessageStore::AddConsumer(const ConsumerConfig& c) {
  Use use(this);
  if (!use) return ErrStoreClosed;
  std::string durable = DurableName(c.name);
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = durable.c_str();
  cc.AckPolicy = js_AckExplicit;
  cc.DeliverPolicy = js_DeliverAll;
  cc.AckWait = Nanos(c.ack_wait);
  cc.FilterSubject = c.filter.c_str();
  // Any number of deliveries may be out at once, as in the embedded store.
  cc.MaxAckPending = -1;
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = jsErrCode(0);
  natsStatus s = js_GetConsumerInfo(&ci, js_, c.stream.c_str(), durable.c_str(),
                                    nullptr, &jerr);
  if (s == NATS_OK) {
    bool same = ci->Config->FilterSubject &&
                c.filter == ci->Config->FilterSubject &&
                ci->Config->AckWait == cc.AckWait;
    jsConsumerInfo_Destroy(ci);
    ci = nullptr;
    if (!same)
      s = js_UpdateConsumer(&ci, js_, c.stream.c_str(), &cc, nullptr, &jerr);
  } else if (s == NATS_NOT_FOUND) {
    s = js_AddConsumer(&ci, js_, c.stream.c_str(), &cc, nullptr, &jerr);
  }
  if (ci) jsConsumerInfo_Destroy(ci);
  if (s != NATS_OK) return NatsError(Sprintf("consumer %s", c.name), s, jerr);

  std::lock_guard lock(mu_);
  auto it = consumers_.find(c.name);
  if (it != consumers_.end()) {
    it->second->ack_wait = c.ack_wait;
    if (it->second->filter == c.filter) return {};
  }
  // Bound to the consumer just made; nats.c adds none of its own.
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = c.stream.c_str();
  so.Consumer = durable.c_str();
  natsSubscription* sub = nullptr;
  s = js_PullSubscribe(&sub, js_, c.filter.c_str(), durable.c_str(), nullptr,
                       &so, &jerr);
  if (s != NATS_OK) return NatsError(Sprintf("consumer %s", c.name), s, jerr);
  auto con = std::make_shared<Consumer>();
  con->name = c.name;
  con->stream = c.stream;
  con->filter = c.filter;
  con->ack_wait = c.ack_wait;
  con->sub = sub;
  if (it != consumers_.end()) retired_.push_back(it->second);
  consumers_[c.name] = std::move(con);
  return {};
}

Result<std::vector<Delivery>> NatsMessageStore::Fetch(const Context& ctx,
                                                      std::string_view consumer,
                                                      size_t batch,
                                                      Duration wait,
                                                      size_t max_bytes) {
  Use use(this);
  if (!use) return Fail(ErrStoreClosed);
  std::shared_ptr<Consumer> con;
  {
    std::lock_guard lock(mu_);
    pruneLocked();
    auto it = consumers_.find(std::string(consumer));
    if (it == consumers_.end()) return Fail(ErrNoConsumer);
    con = it->second;
  }
  // One pull at a time on a subscription: nats.c pairs each pull with
  // its answers.
  std::lock_guard pull(con->pull_mu);
  if (wait <= Duration(0)) {
    // A look without a wait. Shorter fetches than this leave requests on
    // the server that take (and lose) the next delivery.
    natsMsgList list{};
    jsErrCode jerr = jsErrCode(0);
    natsStatus s = natsSubscription_Fetch(
        &list, con->sub, int(std::max<size_t>(batch, 1)),
        std::chrono::duration_cast<std::chrono::milliseconds>(kLook).count(),
        &jerr);
    if (s == NATS_OK && list.Count > 0)
      return deliveries(*con, list, max_bytes);
    natsMsgList_Destroy(&list);
    if (s != NATS_OK && s != NATS_TIMEOUT && s != NATS_NOT_FOUND) {
      return Fail(NatsError(s, jerr));
    }
    if (natsConnection_Status(nc_) != NATS_CONN_STATUS_CONNECTED) {
      return Fail(Error::New("not connected to the NATS server"));
    }
    return std::vector<Delivery>{};
  }
  SteadyTime deadline =
      SaturatingAdd(SteadyTicker().Now(), std::max(wait, Duration(0)));
  for (;;) {
    SteadyTime now = SteadyTicker().Now();
    auto slice = std::clamp<Duration>(deadline - now, 10ms, kSlice);
    natsMsgList list{};
    jsErrCode jerr = jsErrCode(0);
    natsStatus s = natsSubscription_Fetch(
        &list, con->sub, int(std::max<size_t>(batch, 1)),
        std::chrono::duration_cast<std::chrono::milliseconds>(slice).count(),
        &jerr);
    if (s == NATS_OK && list.Count > 0)
      return deliveries(*con, list, max_bytes);
    natsMsgList_Destroy(&list);
    if (s != NATS_OK && s != NATS_TIMEOUT && s != NATS_NOT_FOUND) {
      return Fail(NatsError(s, jerr));
    }
    // Nothing can come while the server is away: say so rather than
    // answer an empty inbox.
    if (natsConnection_Status(nc_) != NATS_CONN_STATUS_CONNECTED) {
      return Fail(Error::New("not connected to the NATS server"));
    }
    if (SteadyTicker().Now() >= deadline || ctx.Done() || closed_.load()) {
      return std::vector<Delivery>{};
    }
  }
}

Error NatsMessageStore::Ack(std::string_view ack_id, AckKind kind,
                            std::string_view consumer) {
  Use use(this);
  if (!use) return ErrStoreClosed;
  Out out;
  {
    std::lock_guard lock(mu_);
    auto it = out_.find(std::string(ack_id));
    if (it == out_.end()) return ErrNoMessage;
    if (!consumer.empty() && it->second.consumer != consumer) {
      return ErrNoMessage;
    }
    if (it->second.deadline <= SteadyTicker().Now()) {
      natsMsg_Destroy(it->second.msg);
      out_.erase(it);
      return ErrNoMessage;
    }
    out = it->second;
    out_.erase(it);
  }
  natsStatus s = NATS_OK;
  jsErrCode jerr = jsErrCode(0);
  switch (kind) {
    case AckKind::kAck:
      s = natsMsg_AckSync(out.msg, nullptr, &jerr);
      break;
    case AckKind::kNak:
      s = natsMsg_Nak(out.msg, nullptr);
      break;
    case AckKind::kProgress:
      s = natsMsg_InProgress(out.msg, nullptr);
      break;
  }
  if (s == NATS_OK && kind == AckKind::kNak) {
    std::string filter;
    {
      std::lock_guard lock(mu_);
      if (auto it = consumers_.find(out.consumer); it != consumers_.end()) {
        filter = it->second->filter;
      }
    }
    if (!filter.empty()) Changed(filter);
  }
  std::lock_guard lock(mu_);
  if (s != NATS_OK || kind == AckKind::kProgress) {
    // Kept for another try, or for its renewed wait.
    if (kind == AckKind::kProgress && s == NATS_OK) {
      out.deadline = SteadyTicker().Now() + out.ack_wait;
    }
    out_.emplace(std::string(ack_id), out);
    if (s != NATS_OK) return NatsError(s, jerr);
    return {};
  }
  natsMsg_Destroy(out.msg);
  return {};
}

std::optional<SteadyTime> NatsMessageStore::NextRedelivery(
    std::string_view consumer) {
  std::lock_guard lock(mu_);
  std::optional<SteadyTime> first;
  for (const auto& [id, o] : out_) {
    if (o.consumer != consumer) continue;
    if (!first || o.deadline < *first) first = o.deadline;
  }
  return first;
}

// Forgets deliveries whose ack wait has passed: JetStream hands them out
// again by itself.
void NatsMessageStore::pruneLocked() {
  SteadyTime now = SteadyTicker().Now();
  for (auto it = out_.begin(); it != out_.end();) {
    if (it->second.deadline <= now) {
      natsMsg_Destroy(it->second.msg);
      it = out_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<Delivery> NatsMessageStore::deliveries(const Consumer& con,
                                                   natsMsgList& list,
                                                   size_t max_bytes) {
  std::vector<Delivery> got;
  size_t bytes = 0;
  SteadyTime deadline = SteadyTicker().Now() + con.ack_wait;
  for (int i = 0; i < list.Count; i++) {
    natsMsg* m = list.Msgs[i];
    list.Msgs[i] = nullptr;
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, m) != NATS_OK) {
      natsMsg_Destroy(m);
      continue;
    }
    Delivery d;
    d.stored = StoredMessage{meta->Stream ? meta->Stream : con.stream,
                             meta->Sequence.Stream,
                             MessageOf(m, natsMsg_GetSubject(m))};
    d.delivered = meta->NumDelivered;
    jsMsgMetaData_Destroy(meta);
    size_t size =
        EventBound(d.stored.msg.data.size(), HeaderText(d.stored.msg.header),
                   d.stored.msg.subject.size());
    if (!got.empty() && bytes + size > max_bytes) {
      // Over the answer's bound: back to the consumer at once.
      (void)natsMsg_Nak(m, nullptr);  // on failure its ack wait returns it
      natsMsg_Destroy(m);
      continue;
    }
    bytes += size;
    d.ack_id = natsMsg_GetReply(m);
    {
      std::lock_guard lock(mu_);
      // A new delivery of a message ends the earlier ones: the server may
      // hand it out again a little before our clock calls their wait over,
      // and an old ack id must never settle the new delivery.
      for (auto it = out_.begin(); it != out_.end();) {
        if (it->second.consumer == con.name && it->second.seq == d.stored.seq) {
          natsMsg_Destroy(it->second.msg);
          it = out_.erase(it);
        } else {
          ++it;
        }
      }
      out_[d.ack_id] = Out{con.name, m, deadline, con.ack_wait, d.stored.seq};
    }
    got.push_back(std::move(d));
  }
  natsMsgList_Destroy(&list);
  return got;
}

}  // namespace truvel::daemon::jetstream
