// Publishing to the NATS store's streams, and reading them in sequence
// order by direct gets.
#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "daemon/limits.h"
#include "daemon/nats_conn.h"
#include "daemon/nats_message_store.h"

namespace truvel::daemon::jetstream {

using namespace std::chrono_literals;

Result<PubAck> NatsMessageStore::Publish(const Message& m,
                                         std::string_view msg_id) {
  const StreamConfig* st = streamOf(m.subject);
  if (st == nullptr) return Fail(ErrNoStream);
  Use use(this);
  if (!use) return Fail(ErrStoreClosed);
  // While the server is away nats.c would keep the message to send on
  // reconnecting, after its caller was told it failed: refuse it here.
  if (natsConnection_Status(nc_) != NATS_CONN_STATUS_CONNECTED) {
    return Fail(Error::New("not connected to the NATS server"));
  }
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, m.subject.c_str(), nullptr, m.data.data(),
                                int(m.data.size()));
  if (s != NATS_OK) return Fail(NatsError(s));
  for (const auto& [k, vs] : m.header) {
    if (DroppedHeader(k)) continue;
    for (const auto& v : vs) natsMsgHeader_Add(msg, k.c_str(), v.c_str());
  }
  const Clock& clock = opts_.clock ? *opts_.clock : SystemClock();
  Time at = m.time == Time{} ? clock.Now() : m.time;
  natsMsgHeader_Set(msg, kTimeHeader, std::to_string(UnixNano(at)).c_str());
  if (!m.sender.empty())
    natsMsgHeader_Set(msg, kSenderHeader, m.sender.c_str());
  if (m.verified) natsMsgHeader_Set(msg, kVerifiedHeader, "1");
  // Of a keep-last subject JetStream itself drops the older messages.
  for (const auto& f : st->keep_last) {
    if (SubjectMatches(f, m.subject)) {
      natsMsgHeader_Set(msg, "Nats-Rollup", "sub");
      break;
    }
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  std::string id(msg_id);
  if (!id.empty()) po.MsgId = id.c_str();
  jsPubAck* pa = nullptr;
  jsErrCode jerr = jsErrCode(0);
  s = js_PublishMsg(&pa, js_, msg, &po, &jerr);
  natsMsg_Destroy(msg);
  if (s != NATS_OK) return Fail(NatsError(s, jerr));
  PubAck out{pa->Stream ? pa->Stream : "", pa->Sequence, pa->Duplicate};
  jsPubAck_Destroy(pa);
  // Stored by now: a consumer's fetch finds it (the watch subscription's
  // copy may come before the stream has it).
  if (!out.duplicate) Changed(m.subject);
  return out;
}

Result<std::vector<StoredMessage>> NatsMessageStore::Read(
    const Context& ctx, std::string_view stream, std::string_view filter,
    uint64_t after, size_t limit, Duration wait, size_t max_bytes) {
  Use use(this);
  if (!use) return Fail(ErrStoreClosed);
  std::string sname(stream), fname(filter);
  // Subscribed before the first look, so that a message stored between
  // the look and the wait still wakes the wait.
  natsSubscription* sub = nullptr;
  if (wait > Duration(0)) {
    natsStatus s = natsConnection_SubscribeSync(&sub, nc_, fname.c_str());
    if (s != NATS_OK) return Fail(NatsError(s));
  }
  auto done = [&] {
    if (sub) natsSubscription_Destroy(sub);
  };
  SteadyTime deadline =
      SaturatingAdd(SteadyTicker().Now(), std::max(wait, Duration(0)));
  std::vector<StoredMessage> got;
  size_t bytes = 0;
  for (;;) {
    // JetStream's sequences end at 2^63 - 1, and its next one would
    // wrap: past that there is nothing to look for.
    while (got.size() < limit && after < uint64_t(INT64_MAX)) {
      jsDirectGetMsgOptions dg;
      jsDirectGetMsgOptions_Init(&dg);
      dg.Sequence = after + 1;
      dg.NextBySubject = fname.c_str();
      natsMsg* m = nullptr;
      natsStatus s = js_DirectGetMsg(&m, js_, sname.c_str(), nullptr, &dg);
      if (s == NATS_NOT_FOUND) break;
      if (s != NATS_OK) {
        done();
        if (!got.empty()) return got;
        return Fail(NatsError(s));
      }
      std::string subject = HeaderValueOf(m, "Nats-Subject");
      std::string seq_text = HeaderValueOf(m, "Nats-Sequence");
      uint64_t seq = 0;
      std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(), seq);
      if (seq <= after) {
        natsMsg_Destroy(m);
        done();
        return Fail(Errorf("nats: the server answered sequence %q after %d",
                           seq_text, after));
      }
      StoredMessage sm{sname, seq, MessageOf(m, subject)};
      natsMsg_Destroy(m);
      size_t size = EventBound(sm.msg.data.size(), HeaderText(sm.msg.header),
                               sm.msg.subject.size());
      if (!got.empty() && bytes + size > max_bytes) break;
      bytes += size;
      after = seq;
      got.push_back(std::move(sm));
    }
    if (!got.empty() || sub == nullptr) break;
    // Nothing yet: wait for a message on the subjects, in slices.
    bool woke = false;
    while (!woke) {
      SteadyTime now = SteadyTicker().Now();
      if (now >= deadline || ctx.Done() || closed_.load()) break;
      auto slice = std::min<Duration>(kSlice, deadline - now);
      natsMsg* m = nullptr;
      natsStatus s = natsSubscription_NextMsg(
          &m, sub,
          std::max<int64_t>(
              1, std::chrono::duration_cast<std::chrono::milliseconds>(slice)
                     .count()));
      if (s == NATS_OK) {
        natsMsg_Destroy(m);
        woke = true;
      } else if (s != NATS_TIMEOUT) {
        done();
        return Fail(NatsError(s));
      }
    }
    if (!woke) break;
  }
  done();
  return got;
}

}  // namespace truvel::daemon::jetstream
