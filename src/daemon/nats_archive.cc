// The archive on a JetStream key-value bucket, one key per session holding
// the session and all its turns. Every write is conditional on the
// revision it read, so two daemons writing one session never overwrite each
// other's turns: the loser reads again and decides again.
#include <nats/nats.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "daemon/archive_merge.h"
#include "daemon/nats_conn.h"
#include "daemon/nats_store.h"

namespace truvel::daemon {
namespace {

constexpr const char* kBucket = "TRUVEL_ARCHIVE";
// A race lost this often in a row means something else is wrong.
constexpr int kMaxRetries = 64;

// Keys take only a few characters; session ids may hold any.
std::string KeyOf(std::string_view id) {
  // Two hex digits per byte make the mapping one to one, so distinct ids never share a key: "a/b"
  // becomes "s.612f62". Reading the bytes as unsigned keeps the index into the digits within 0 to
  // 15 for non-ASCII ids too.
  static const char* hex = "0123456789abcdef";
  std::string k = "s.";
  for (unsigned char c : id) {
    k += hex[c >> 4];
    k += hex[c & 15];
  }
  return k;
}

// The turns are keyed by their sequence number and so stay sorted, which the paging in Get relies
// on.
struct Stored {
  ArchiveSession session;
  std::map<int64_t, ArchiveTurn> turns;
};

// The session id is left out of the record, because Decode gets it from the caller. Times go in as
// whole nanoseconds, so they come back exactly.
std::string Encode(const Stored& s) {
  Json j = Json::object();
  j["seat"] = s.session.seat;
  j["owner"] = s.session.owner;
  j["started_ns"] = UnixNano(s.session.started_at);
  j["last_ns"] = UnixNano(s.session.last_at);
  Json turns = Json::array();
  for (const auto& [seq, t] : s.turns) {
    Json tj = Json::object();
    tj["seq"] = seq;
    tj["at_ns"] = UnixNano(t.at);
    tj["role"] = t.role;
    tj["body"] = t.body;
    tj["meta"] = t.meta;
    turns.push_back(std::move(tj));
  }
  j["turns"] = std::move(turns);
  return DumpCompact(j);
}

// One unreadable field or turn fails the whole record rather than dropping that part. Put stops on
// such an error, so a damaged record is never overwritten with a partial copy.
Result<Stored> Decode(std::string_view id, std::string_view text) {
  auto damaged = [&](const Error& e) {
    return Fail(Errorf("archive session %q: a damaged record: %v", id, e));
  };
  auto j = ParseJson(text);
  if (!j) return damaged(j.error());
  Stored s;
  s.session.id = std::string(id);
  JsonReader r(*j);
  int64_t started = 0, last = 0;
  const Json* turns = nullptr;
  r.String("seat", &s.session.seat);
  r.String("owner", &s.session.owner);
  r.Int("started_ns", &started);
  r.Int("last_ns", &last);
  r.Array("turns", &turns);
  if (Error e = r.Finish(); e) return damaged(e);
  s.session.started_at = FromUnixNano(started);
  s.session.last_at = FromUnixNano(last);
  if (turns) {
    for (const auto& t : *turns) {
      ArchiveTurn turn;
      int64_t at = 0;
      JsonReader tr(t);
      tr.Int("seq", &turn.seq);
      tr.Int("at_ns", &at);
      tr.String("role", &turn.role);
      tr.String("body", &turn.body);
      tr.String("meta", &turn.meta);
      if (Error e = tr.Finish(); e) return damaged(e);
      turn.at = FromUnixNano(at);
      s.turns[turn.seq] = std::move(turn);
    }
  }
  return s;
}

// Open must succeed before the other calls work. Put and Get each hold a Use for their whole run,
// so the handles, which are set in Open and cleared in Close, stay valid under them without a
// lock.
class NatsArchiveStore : public ArchiveStore {
 public:
  explicit NatsArchiveStore(const NatsOptions& o) : opts_(o) {
    opts_.role = "archive";
  }
  ~NatsArchiveStore() override { Close(); }

  Error Open() {
    // A failure at any step leaves what was already made in the members, and Close, run by the
    // destructor, frees it.
    if (Error e = NatsConnect(opts_, &nopts_, &nc_, &js_); e) return e;
    natsStatus s = js_KeyValue(&kv_, js_, kBucket);
    if (s == NATS_NOT_FOUND) {
      kvConfig cfg;
      kvConfig_Init(&cfg);
      cfg.Bucket = kBucket;
      // Each value holds the whole session, so one revision per key is enough.
      cfg.History = 1;
      cfg.StorageType = js_FileStorage;
      cfg.Replicas = std::max(opts_.replicas, 1);
      s = js_CreateKeyValue(&kv_, js_, &cfg);
    }
    if (s != NATS_OK) return NatsError(Sprintf("bucket %s", kBucket), s);
    return checkReplicas();
  }

  Result<PutResult> Put(std::string_view id, std::string_view seat,
                        std::string_view owner,
                        const std::vector<ArchiveTurn>& turns,
                        Time now) override {
    Use use(this);
    if (!use) return Fail(ErrStoreClosed);
    std::string key = KeyOf(id);
    // Each round starts from a fresh read and builds its result anew, so the counts returned
    // describe only the write that went through.
    for (int attempt = 0; attempt < kMaxRetries; attempt++) {
      uint64_t rev = 0;
      auto cur = load(id, key, &rev);
      if (!cur && !Is(cur.error(), ErrNotFound)) return Fail(cur.error());
      bool exists = bool(cur);
      Stored s;
      if (exists) {
        s = std::move(*cur);
      } else {
        s.session.id = std::string(id);
        s.session.seat = std::string(seat);
        s.session.owner = std::string(owner);
        s.session.started_at = now;
        s.session.last_at = now;
      }
      // A new session passes an empty seat, as there is no stored one to compare with. The
      // callback hands over the stored role and body of a turn, or false when its number is still
      // free.
      auto merge =
          MergeTurns(exists ? s.session.seat : std::string(), seat, turns,
                     [&](int64_t seq, std::string* role,
                         std::string* body) -> Result<bool> {
                       auto h = s.turns.find(seq);
                       if (h == s.turns.end()) return false;
                       *role = h->second.role;
                       *body = h->second.body;
                       return true;
                     });
      if (!merge) return Fail(merge.error());
      PutResult res;
      res.duplicates = merge->duplicates;
      const auto& fresh = merge->fresh;
      // Sending only known turns again writes nothing and leaves last_at alone. A new session is
      // written even when it has no turns.
      if (exists && fresh.empty()) return res;
      for (const auto& [seq, t] : fresh) s.turns[seq] = *t;
      res.inserted = int64_t(fresh.size());
      if (exists) s.session.last_at = now;
      std::string text = Encode(s);
      uint64_t out = 0;
      // Update succeeds only while rev is still the key's latest revision, and Create only while
      // the key has no value. If two daemons both read revision 7, the first update goes through
      // and the second is refused, then merges into what the first wrote.
      natsStatus st = exists
                          ? kvStore_Update(&out, kv_, key.c_str(), text.data(),
                                           int(text.size()), rev)
                          : kvStore_Create(&out, kv_, key.c_str(), text.data(),
                                           int(text.size()));
      if (st == NATS_OK) return res;
      // Another daemon wrote first: read its write and decide again.
      if (st != NATS_ERR || !raceLost()) {
        return Fail(NatsError(st));
      }
    }
    return Fail(Errorf("archive session %q: too many concurrent writers", id));
  }

  Result<HistoryPage> Get(std::string_view id, bool all,
                          std::optional<int64_t> after, size_t limit) override {
    Use use(this);
    if (!use) return Fail(ErrStoreClosed);
    uint64_t rev = 0;
    auto s = load(id, KeyOf(id), &rev);
    if (!s) return Fail(s.error());
    HistoryPage page;
    page.session = s->session;
    int64_t from = after && !all ? *after : INT64_MIN;
    for (auto it = s->turns.upper_bound(from); it != s->turns.end(); ++it) {
      // Testing before adding means has_next is set only when a further turn exists. With turns 1
      // to 5, after 2 and limit 2, the page holds 3 and 4 and next is 4; asking again after 4
      // gives 5 and no next. With limit 0, next stays at the starting point.
      if (!all && page.turns.size() == limit) {
        page.has_next = true;
        page.next = page.turns.empty() ? from : page.turns.back().seq;
        break;
      }
      page.turns.push_back(it->second);
    }
    return page;
  }

  // Waits for the calls in flight, then tears the connection down.
  void Close() override {
    {
      // Setting closed_ before waiting turns new calls away, so users_ can only fall from here.
      std::unique_lock lock(mu_);
      closed_ = true;
      idle_.wait(lock, [&] { return users_ == 0; });
    }
    // The handles go in the reverse order of their making, since the bucket and the JetStream
    // context work through the connection.
    if (kv_) kvStore_Destroy(kv_);
    if (js_) jsCtx_Destroy(js_);
    if (nc_) {
      natsConnection_Close(nc_);
      natsConnection_Destroy(nc_);
    }
    if (nopts_) natsOptions_Destroy(nopts_);
    // Cleared handles make a second Close, such as the destructor's after an explicit one, do
    // nothing.
    kv_ = nullptr;
    js_ = nullptr;
    nc_ = nullptr;
    nopts_ = nullptr;
  }

 private:
  // Counts a call in flight: the network calls run without the lock, and
  // Close tears down only once none is left.
  class Use {
   public:
    explicit Use(NatsArchiveStore* s) : s_(s) {
      std::lock_guard lock(s_->mu_);
      ok_ = !s_->closed_ && s_->kv_ != nullptr;
      if (ok_) s_->users_++;
    }
    ~Use() {
      if (!ok_) return;
      // Notifying under the lock keeps Close from going on, and the store from being destroyed,
      // while idle_ is still in use here.
      std::lock_guard lock(s_->mu_);
      if (--s_->users_ == 0) s_->idle_.notify_all();
    }
    explicit operator bool() const { return ok_; }

   private:
    NatsArchiveStore* s_;
    bool ok_ = false;
  };

  // The caller must hold a Use. A missing key comes back as ErrNotFound, which Put takes as a new
  // session and Get returns as an error.
  Result<Stored> load(std::string_view id, const std::string& key,
                      uint64_t* rev) {
    kvEntry* e = nullptr;
    natsStatus s = kvStore_Get(&e, kv_, key.c_str());
    if (s == NATS_NOT_FOUND) return Fail(ErrNotFound);
    if (s != NATS_OK) return Fail(NatsError(s));
    *rev = kvEntry_Revision(e);
    // The value belongs to the entry, so it is copied out before the entry is destroyed.
    std::string text(static_cast<const char*>(kvEntry_Value(e)),
                     size_t(kvEntry_ValueLen(e)));
    kvEntry_Destroy(e);
    return Decode(id, text);
  }

  // A bucket kept fewer times than asked is refused as the stream is; one
  // kept more often is used as it is.
  Error checkReplicas() {
    kvStatus* st = nullptr;
    natsStatus s = kvStore_Status(&st, kv_);
    if (s != NATS_OK) return NatsError(Sprintf("bucket %s", kBucket), s);
    // Both sides count as at least 1, so an unset or zero option asks for one copy. Asking for 3
    // of a bucket kept once fails; asking for 1 of a bucket kept three times is logged and goes
    // on.
    const int64_t have = std::max<int64_t>(kvStatus_Replicas(st), 1);
    kvStatus_Destroy(st);
    const int want = std::max(opts_.replicas, 1);
    if (have < want) {
      return Errorf(
          "bucket %s exists with other replicas; change it by hand or use "
          "another server",
          kBucket);
    }
    if (have != want) {
      opts_.log.Info(
          "bucket kept with more replicas than asked",
          {{"bucket", kBucket}, {"replicas", have}, {"asked", int64_t(want)}});
    }
    return {};
  }

  // Whether the last failed write was a revision mismatch (wrong last
  // sequence) rather than a failure of the server.
  static bool raceLost() {
    // The client library keeps its last error per thread, so this must run on the thread of the
    // failed write, before another library call. The match is on the error's wording; other text
    // makes Put return the failure instead of trying again.
    const char* last = nats_GetLastError(nullptr);
    if (last == nullptr) return false;
    std::string_view t = last;
    return t.find("wrong last sequence") != std::string_view::npos;
  }

  NatsOptions opts_;
  std::mutex mu_;  // guards closed_ and users_ only
  std::condition_variable idle_;
  bool closed_ = false;
  int users_ = 0;
  natsOptions* nopts_ = nullptr;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  kvStore* kv_ = nullptr;
};

}  // namespace

// When Open fails, the store is destroyed on return, and that closes whatever part of the
// connection was set up.
Result<std::unique_ptr<ArchiveStore>> OpenNatsArchiveStore(
    const NatsOptions& opts) {
  if (opts.urls.empty()) return Fail(Error::New("nats: no server URL"));
  auto s = std::make_unique<NatsArchiveStore>(opts);
  if (Error e = s->Open(); e) return Fail(e);
  return std::unique_ptr<ArchiveStore>(std::move(s));
}

}  // namespace truvel::daemon
