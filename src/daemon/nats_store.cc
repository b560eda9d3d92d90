// The messaging store on NATS JetStream. JetStream keeps everything that
// must survive a daemon: the messages, the duplicate window (keyed by
// Nats-Msg-Id), the durable consumers and their delivery counts. The daemon
// keeps only what belongs to one process: the deliveries it handed out and
// not yet settled, so that an ack id names a delivery of this daemon.
#include "daemon/nats_store.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "base/format.h"
#include "daemon/limits.h"
#include "daemon/nats_conn.h"

namespace truvel::daemon {
namespace {

using namespace std::chrono_literals;

// The store's own headers, carrying what a Message holds beside its header.
// Callers' headers with this prefix are dropped so that none can pose as
// the sender.
constexpr std::string_view kOwnPrefix = "Truvel-Store-";
constexpr const char* kTimeHeader = "Truvel-Store-Time";
constexpr const char* kSenderHeader = "Truvel-Store-Sender";
constexpr const char* kVerifiedHeader = "Truvel-Store-Verified";

// How often a waiting Read or Fetch looks at its context and at Close.
constexpr Duration kSlice = 100ms;

// The end of a wait of `wait` from now. A client may ask for the longest
// wait there is: it is a long wait, not one whose end wrapped into the past.
SteadyTime WaitEnd(Duration wait) {
  constexpr Duration kLongest = std::chrono::hours(24 * 365 * 100);
  return SteadyTicker().Now() + std::clamp(wait, Duration(0), kLongest);
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (std::tolower((unsigned char)s[i]) !=
        std::tolower((unsigned char)prefix[i])) {
      return false;
    }
  }
  return true;
}

// JetStream reads its control headers (Nats-Rollup purges a subject,
// Nats-Expected-* guards) from any publish; only the message id is the
// caller's to give.
bool DroppedHeader(std::string_view key) {
  if (HasPrefixFold(key, kOwnPrefix)) return true;
  return HasPrefixFold(key, "Nats-");
}

// The daemon names consumers "<env>/<seat>"; JetStream's durable names take
// no '/' or '.', so every character but letters, digits and '-' is written
// as "_" and two hex digits, which keeps distinct names distinct.
std::string DurableName(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-') {
      out += char(c);
    } else {
      out += '_';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int64_t Nanos(Duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

std::string HeaderValueOf(natsMsg* m, const char* key) {
  const char* v = nullptr;
  if (natsMsgHeader_Get(m, key, &v) != NATS_OK || v == nullptr) return {};
  return v;
}

// The caller's header of a stored message, without JetStream's and ours,
// except the message id the caller gave.
Header HeaderOf(natsMsg* m) {
  Header h;
  const char** keys = nullptr;
  int nkeys = 0;
  if (natsMsgHeader_Keys(m, &keys, &nkeys) != NATS_OK) return h;
  for (int i = 0; i < nkeys; i++) {
    std::string_view key = keys[i];
    if (key != "Nats-Msg-Id" && DroppedHeader(key)) continue;
    const char** vals = nullptr;
    int nvals = 0;
    if (natsMsgHeader_Values(m, keys[i], &vals, &nvals) != NATS_OK) continue;
    auto& out = h[std::string(key)];
    for (int j = 0; j < nvals; j++) out.emplace_back(vals[j]);
    free(vals);
  }
  free(keys);
  return h;
}

size_t HeaderText(const Header& h) {
  size_t n = 2;
  for (const auto& [k, vs] : h) {
    n += k.size() + 6;
    for (const auto& v : vs) n += v.size() + 4;
  }
  return n;
}

Message MessageOf(natsMsg* m, const std::string& subject) {
  Message out;
  out.subject = subject;
  out.header = HeaderOf(m);
  const char* data = natsMsg_GetData(m);
  out.data.assign(data ? data : "", size_t(natsMsg_GetDataLength(m)));
  std::string t = HeaderValueOf(m, kTimeHeader);
  // Other clients of a shared server may store anything here: a bad
  // value reads as no time rather than stopping the daemon.
  int64_t ns = 0;
  std::from_chars(t.data(), t.data() + t.size(), ns);
  out.time = FromUnixNano(ns);
  out.sender = HeaderValueOf(m, kSenderHeader);
  out.verified = HeaderValueOf(m, kVerifiedHeader) == "1";
  return out;
}

// The settings a stream is created with and checked against, by name.
Error CheckStream(const jsStreamConfig& have, const StreamConfig& want,
                  Duration window, int replicas) {
  std::vector<std::string> subjects(have.Subjects,
                                    have.Subjects + have.SubjectsLen);
  std::vector<std::string> wanted = want.subjects;
  std::sort(subjects.begin(), subjects.end());
  std::sort(wanted.begin(), wanted.end());
  auto refuse = [&](std::string_view setting) {
    return Errorf(
        "stream %s exists with other %s; change it by hand or use "
        "another server",
        want.name, setting);
  };
  if (subjects != wanted) return refuse("subjects");
  if (have.Retention != js_LimitsPolicy) return refuse("retention");
  if (have.Storage != js_FileStorage) return refuse("storage");
  if (have.Duplicates != Nanos(window)) return refuse("duplicate window");
  if (!want.keep_last.empty() && !have.AllowRollup)
    return refuse("allow rollup");
  if (!have.AllowDirect) return refuse("allow direct");
  if (std::max<int64_t>(have.Replicas, 1) != replicas)
    return refuse("replicas");
  if (have.MaxMsgsPerSubject > 0 || have.MaxMsgs > 0 || have.MaxBytes > 0 ||
      have.MaxAge > 0) {
    return refuse("limits");
  }
  return {};
}

class NatsMessageStore : public MessageStore {
 public:
  explicit NatsMessageStore(const NatsOptions& o) : opts_(o) {}

  ~NatsMessageStore() override { Close(); }

  Error Open() {
    if (Error e = NatsConnect(opts_, &nopts_, &nc_, &js_); e) return e;
    for (const auto& st : opts_.streams) {
      if (Error e = ensureStream(st); e) return e;
    }
    return {};
  }

  bool Captures(std::string_view subject) const override {
    return streamOf(subject) != nullptr;
  }

  Result<PubAck> Publish(const Message& m, std::string_view msg_id) override {
    const StreamConfig* st = streamOf(m.subject);
    if (st == nullptr) return Fail(ErrNoStream);
    Use use(this);
    if (!use) return Fail(ErrStoreClosed);
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, m.subject.c_str(), nullptr,
                                  m.data.data(), int(m.data.size()));
    if (s != NATS_OK) return Fail(NatsError("publish", s));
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
    if (s != NATS_OK) return Fail(NatsError("publish", s, jerr));
    PubAck out{pa->Stream ? pa->Stream : "", pa->Sequence, pa->Duplicate};
    jsPubAck_Destroy(pa);
    return out;
  }

  Result<std::vector<StoredMessage>> Read(
      const Context& ctx, std::string_view stream, std::string_view filter,
      uint64_t after, size_t limit, Duration wait, size_t max_bytes) override {
    Use use(this);
    if (!use) return Fail(ErrStoreClosed);
    std::string sname(stream), fname(filter);
    // Subscribed before the first look, so that a message stored between
    // the look and the wait still wakes the wait.
    natsSubscription* sub = nullptr;
    if (wait > Duration(0)) {
      natsStatus s = natsConnection_SubscribeSync(&sub, nc_, fname.c_str());
      if (s != NATS_OK) return Fail(NatsError("read", s));
    }
    auto done = [&] {
      if (sub) natsSubscription_Destroy(sub);
    };
    SteadyTime deadline = WaitEnd(wait);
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
          return Fail(NatsError("read", s));
        }
        std::string subject = HeaderValueOf(m, "Nats-Subject");
        std::string seq_text = HeaderValueOf(m, "Nats-Sequence");
        uint64_t seq = 0;
        std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(),
                        seq);
        if (seq <= after) {
          natsMsg_Destroy(m);
          done();
          return Fail(Errorf("read: the server answered sequence %q after %d",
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
          return Fail(NatsError("read", s));
        }
      }
      if (!woke) break;
    }
    done();
    return got;
  }

  Error AddConsumer(const ConsumerConfig& c) override {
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
    natsStatus s = js_GetConsumerInfo(&ci, js_, c.stream.c_str(),
                                      durable.c_str(), nullptr, &jerr);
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

  Result<std::vector<Delivery>> Fetch(const Context& ctx,
                                      std::string_view consumer, size_t batch,
                                      Duration wait,
                                      size_t max_bytes) override {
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
    SteadyTime deadline = WaitEnd(wait);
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
        return Fail(NatsError("fetch", s, jerr));
      }
      if (SteadyTicker().Now() >= deadline || ctx.Done() || closed_.load()) {
        return std::vector<Delivery>{};
      }
    }
  }

  Error Ack(std::string_view ack_id, AckKind kind,
            std::string_view consumer) override {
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
    std::lock_guard lock(mu_);
    if (s != NATS_OK || kind == AckKind::kProgress) {
      // Kept for another try, or for its renewed wait.
      if (kind == AckKind::kProgress && s == NATS_OK) {
        out.deadline = SteadyTicker().Now() + out.ack_wait;
      }
      out_.emplace(std::string(ack_id), out);
      if (s != NATS_OK) return NatsError("ack", s, jerr);
      return {};
    }
    natsMsg_Destroy(out.msg);
    return {};
  }

  void Close() override {
    {
      std::unique_lock lock(mu_);
      if (closed_.exchange(true)) {
        idle_.wait(lock, [&] { return users_ == 0 && torn_down_; });
        return;
      }
      idle_.wait(lock, [&] { return users_ == 0; });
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

 private:
  struct Consumer {
    std::string name, stream, filter;
    Duration ack_wait{};
    natsSubscription* sub = nullptr;
    std::mutex pull_mu;
  };
  struct Out {
    std::string consumer;
    natsMsg* msg = nullptr;
    SteadyTime deadline;
    Duration ack_wait{};
    uint64_t seq = 0;  // the stream sequence delivered
  };

  // Counts a call in flight, so that Close tears the connection down only
  // once none is left.
  class Use {
   public:
    explicit Use(NatsMessageStore* s) : s_(s) {
      std::lock_guard lock(s_->mu_);
      ok_ = !s_->closed_.load();
      if (ok_) s_->users_++;
    }
    ~Use() {
      if (!ok_) return;
      std::lock_guard lock(s_->mu_);
      if (--s_->users_ == 0) s_->idle_.notify_all();
    }
    explicit operator bool() const { return ok_; }

   private:
    NatsMessageStore* s_;
    bool ok_ = false;
  };

  const StreamConfig* streamOf(std::string_view subject) const {
    for (const auto& st : opts_.streams) {
      for (const auto& f : st.subjects) {
        if (SubjectMatches(f, subject)) return &st;
      }
    }
    return nullptr;
  }

  Error ensureStream(const StreamConfig& st) {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = jsErrCode(0);
    natsStatus s = js_GetStreamInfo(&si, js_, st.name.c_str(), nullptr, &jerr);
    if (s == NATS_OK) {
      Error e = CheckStream(*si->Config, st, opts_.duplicate_window,
                            std::max(opts_.replicas, 1));
      jsStreamInfo_Destroy(si);
      return e;
    }
    if (s != NATS_NOT_FOUND)
      return NatsError(Sprintf("stream %s", st.name), s, jerr);
    std::vector<const char*> subjects;
    for (const auto& sub : st.subjects) subjects.push_back(sub.c_str());
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = st.name.c_str();
    cfg.Subjects = subjects.data();
    cfg.SubjectsLen = int(subjects.size());
    cfg.Retention = js_LimitsPolicy;
    cfg.Storage = js_FileStorage;
    cfg.Duplicates = Nanos(opts_.duplicate_window);
    cfg.AllowRollup = !st.keep_last.empty();
    cfg.AllowDirect = true;
    cfg.Replicas = std::max(opts_.replicas, 1);
    s = js_AddStream(&si, js_, &cfg, nullptr, &jerr);
    if (s != NATS_OK) return NatsError(Sprintf("stream %s", st.name), s, jerr);
    jsStreamInfo_Destroy(si);
    return {};
  }

  // Forgets deliveries whose ack wait has passed: JetStream hands them out
  // again by itself.
  void pruneLocked() {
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

  std::vector<Delivery> deliveries(const Consumer& con, natsMsgList& list,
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
          if (it->second.consumer == con.name &&
              it->second.seq == d.stored.seq) {
            natsMsg_Destroy(it->second.msg);
            it = out_.erase(it);
          } else {
            ++it;
          }
        }
        out_[d.ack_id] =
            Out{con.name, m, deadline, con.ack_wait, d.stored.seq};
      }
      got.push_back(std::move(d));
    }
    natsMsgList_Destroy(&list);
    return got;
  }

  NatsOptions opts_;
  natsOptions* nopts_ = nullptr;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;

  std::mutex mu_;
  std::condition_variable idle_;
  std::atomic<bool> closed_{false};
  bool torn_down_ = false;
  int users_ = 0;
  std::map<std::string, std::shared_ptr<Consumer>> consumers_;
  std::vector<std::shared_ptr<Consumer>> retired_;
  std::map<std::string, Out> out_;  // by ack id
};

}  // namespace

Result<std::unique_ptr<MessageStore>> OpenNatsMessageStore(
    const NatsOptions& opts) {
  if (opts.urls.empty()) return Fail(Error::New("nats: no server URL"));
  auto s = std::make_unique<NatsMessageStore>(opts);
  if (Error e = s->Open(); e) return Fail(e);
  return std::unique_ptr<MessageStore>(std::move(s));
}

}  // namespace truvel::daemon
