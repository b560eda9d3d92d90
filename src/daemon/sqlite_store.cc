// The embedded messaging store. Everything a restart must keep is in
// SQLite (messages, the duplicate window, each consumer's delivery counts,
// settlements and ack floor); what a restart may forget is in memory (which
// deliveries are out and their ack ids, so that after a restart every
// unsettled message comes again).
//
// One mutex guards the connection, another the in-memory state; waiters
// release them on the condition variable, which every publish, nak, close
// and firing context wakes. Concurrent publishes share a transaction.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "daemon/limits.h"
#include "daemon/names.h"
#include "daemon/sqlite.h"
#include "daemon/store.h"

namespace truvel::daemon {

const Error ErrNoStream = Error::New("no stream holds the subject");
const Error ErrNoMessage = Error::New("no such message");
const Error ErrNoConsumer = Error::New("no such consumer");
const Error ErrNotFound = Error::New("no such session");
const Error ErrSessionTaken = Error::New("the session belongs to another seat");
const Error ErrTurnConflict = Error::New("other turns at these seqs");
const Error ErrStoreClosed = Error::New("the store is closed");

// The second list names the subjects of which just the newest message is kept. A status on
// seats.local.bob.status replaces the one before it, while an inbox message leaves the older ones
// in place.
StreamConfig SeatsStream() {
  return StreamConfig{
      std::string(kSeatsStream), {"seats.>"}, {"seats.*.*.status"}};
}

namespace {

// About 3.15e18 ns, roughly a third of what a signed 64-bit nanosecond count can hold, which
// leaves room to add it to the current time.
constexpr Duration kLongest = std::chrono::hours(24 * 365 * 100);

// When a wait that begins at `now` ends. A client may ask for any wait; one
// longer than a century is a century, so the sum cannot overflow.
SteadyTime WaitEnd(SteadyTime now, Duration wait) {
  // A negative wait counts as zero: the caller looks once and does not sleep.
  return now + std::clamp(wait, Duration(0), kLongest);
}

// The real instant at which the ticker's `until` comes, if the ticker
// keeps pace with real time (a fake one wakes its waiters when moved).
SteadyTime RealDeadline(const Ticker& t, SteadyTime until) {
  // If the ticker stands 40 s before `until`, the result is 40 s from now on the real clock. An
  // instant already passed gives the present one.
  Duration left = std::clamp(Duration(until - t.Now()), Duration(0), kLongest);
  return SteadyClock::now() + left;
}

std::string EncodeHeader(const Header& h) {
  Json j = Json::object();
  for (const auto& [k, v] : h) j[k] = v;
  return DumpCompact(j);
}

// Only this store writes the column: a value it cannot read is a damaged
// database, told as such rather than read as no header.
Result<Header> DecodeHeader(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(Errorf("stored header: %v", j.error()));
  if (!j->is_object()) return Fail(Error::New("stored header: not an object"));
  Header h;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it.value().is_array()) {
      return Fail(Errorf("stored header %q: not a list", it.key()));
    }
    std::vector<std::string>& vals = h[it.key()];
    for (const auto& v : it.value()) {
      if (!v.is_string()) {
        return Fail(Errorf("stored header %q: not a list of texts", it.key()));
      }
      vals.push_back(v.get<std::string>());
    }
  }
  return h;
}

class SqliteMessageStore : public MessageStore {
 public:
  explicit SqliteMessageStore(const SqliteOptions& o)
      : clock_(o.clock ? o.clock : &SystemClock()),
        ticker_(o.ticker ? o.ticker : &SteadyTicker()),
        window_(o.duplicate_window),
        nonce_(RandomHex(8)) {
    for (const auto& s : o.streams) streams_.push_back(Stream{s, 0});
  }

  Error Open(const std::string& path) {
    auto db = Db::Open(path, true);
    if (!db) return db.error();
    db_ = std::move(*db);
    // Readers of the stream have a connection of their own: in WAL mode
    // they read while publishers write, and hold none of their locks.
    auto rdb = Db::Open(path, false);
    if (!rdb) return rdb.error();
    rdb_ = std::move(*rdb);
    for (auto [st, sql] : std::initializer_list<std::pair<Stmt*, const char*>>{
             {&r_index_,
              "SELECT seq, length(header), length(data), subject FROM messages "
              "WHERE stream = ?1 AND subject IN (SELECT value FROM "
              "json_each(?2)) AND seq > ?3 ORDER BY seq LIMIT ?4"},
             {&r_row_,
              "SELECT seq, subject, header, data, time_ns, sender, verified "
              "FROM messages WHERE stream = ?1 AND seq = ?2"},
             {&r_subjects_,
              "SELECT DISTINCT subject FROM messages WHERE stream = ?1"}}) {
      auto prepared = rdb_->Prepare(sql);
      if (!prepared) return prepared.error();
      *st = std::move(*prepared);
    }
    std::shared_ptr<std::function<void()>> wake =
        std::make_shared<std::function<void()>>([this] {
          wakeAll();
          Changed("");
        });
    wake_ = wake;
    ticker_->OnJump([w = std::weak_ptr<std::function<void()>>(wake)] {
      if (auto f = w.lock()) (*f)();
    });
    struct {
      Stmt* st;
      const char* sql;
    } stmts[] = {
        {&ins_msg_,
         "INSERT INTO messages(stream, seq, subject, header, data, time_ns, "
         "sender, verified) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
        {&set_last_seq_,
         "INSERT INTO streams(name, last_seq) VALUES(?1, ?2) "
         "ON CONFLICT(name) DO UPDATE SET last_seq = excluded.last_seq"},
        {&get_last_seq_,
         "SELECT MAX(COALESCE((SELECT last_seq FROM streams WHERE name = ?1), "
         "0), COALESCE((SELECT MAX(seq) FROM messages WHERE stream = ?1), 0))"},
        {&get_dedup_,
         "SELECT seq, time_ns FROM dedup WHERE stream = ?1 AND msg_id = ?2"},
        {&put_dedup_,
         "INSERT INTO dedup(stream, msg_id, seq, time_ns) VALUES(?1, ?2, ?3, "
         "?4) ON CONFLICT(stream, msg_id) DO UPDATE SET seq = excluded.seq, "
         "time_ns = excluded.time_ns"},
        {&prune_dedup_, "DELETE FROM dedup WHERE stream = ?1 AND time_ns < ?2"},
        {&keep_last_,
         "DELETE FROM messages WHERE stream = ?1 AND subject = ?2 AND seq < "
         "?3"},
        {&scan_exact_,
         "SELECT m.seq, m.subject, m.header, m.data, m.time_ns, m.sender, "
         "m.verified, COALESCE(c.delivered, 0), COALESCE(c.acked, 0) FROM "
         "messages m LEFT JOIN consumer_msgs c ON c.consumer = ?4 AND c.seq = "
         "m.seq WHERE m.stream = ?1 AND m.subject = ?2 AND m.seq > ?3 ORDER "
         "BY m.seq"},
        {&scan_all_,
         "SELECT m.seq, m.subject, m.header, m.data, m.time_ns, m.sender, "
         "m.verified, COALESCE(c.delivered, 0), COALESCE(c.acked, 0) FROM "
         "messages m LEFT JOIN consumer_msgs c ON c.consumer = ?4 AND c.seq = "
         "m.seq WHERE m.stream = ?1 AND m.seq > ?3 AND ?2 = ?2 ORDER BY "
         "m.seq"},
        {&put_consumer_,
         "INSERT INTO consumers(name, stream, filter, ack_floor) VALUES(?1, "
         "?2, ?3, 0) ON CONFLICT(name) DO UPDATE SET stream = excluded.stream, "
         "filter = excluded.filter"},
        {&get_floor_, "SELECT ack_floor FROM consumers WHERE name = ?1"},
        {&set_floor_, "UPDATE consumers SET ack_floor = ?2 WHERE name = ?1"},
        {&drop_below_,
         "DELETE FROM consumer_msgs WHERE consumer = ?1 AND seq <= ?2"},
        {&deliver_,
         "INSERT INTO consumer_msgs(consumer, seq, delivered, acked) "
         "VALUES(?1, ?2, 1, 0) ON CONFLICT(consumer, seq) DO UPDATE SET "
         "delivered = delivered + 1 RETURNING delivered"},
        {&settle_,
         "INSERT INTO consumer_msgs(consumer, seq, delivered, acked) "
         "VALUES(?1, ?2, 1, 1) ON CONFLICT(consumer, seq) DO UPDATE SET "
         "acked = 1"},
    };
    for (auto& s : stmts) {
      auto st = db_->Prepare(s.sql);
      if (!st) return st.error();
      *s.st = std::move(*st);
    }
    for (auto& s : streams_) {
      get_last_seq_.Reset().Bind(1, s.cfg.name);
      auto row = get_last_seq_.Step();
      if (!row) return row.error();
      s.last_seq = uint64_t(get_last_seq_.Int(0));
      get_last_seq_.Reset();
      r_subjects_.Reset().Bind(1, s.cfg.name);
      auto& set = subjects_[s.cfg.name];
      for (;;) {
        auto srow = r_subjects_.Step();
        if (!srow) return srow.error();
        if (!*srow) break;
        set.insert(r_subjects_.Text(0));
      }
      r_subjects_.Reset();
    }
    return {};
  }

  // No other call may still be running on the store, since its mutexes go away with it.
  ~SqliteMessageStore() override { Close(); }

  bool Captures(std::string_view subject) const override {
    return findStream(subject) != nullptr;
  }

  // Publishes are committed in groups: the first publisher to find no
  // commit running takes every publish waiting at that moment into one
  // transaction, so concurrent publishers share one sync to disk.
  Result<PubAck> Publish(const Message& m, std::string_view msg_id) override {
    PendingPublish me{&m, msg_id, Fail(ErrStoreClosed), false};
    std::unique_lock q(pub_mu_);
    pending_.push_back(&me);
    while (!me.done) {
      if (committing_) {
        pub_cv_.wait(q);
        continue;
      }
      committing_ = true;
      std::vector<PendingPublish*> batch;
      batch.swap(pending_);
      q.unlock();
      commitPublishes(batch);
      q.lock();
      for (PendingPublish* p : batch) p->done = true;
      committing_ = false;
      pub_cv_.notify_all();
    }
    q.unlock();
    if (me.result && !me.result->duplicate) Changed(m.subject);
    return std::move(me.result);
  }

  Result<std::vector<StoredMessage>> Read(
      const Context& ctx, std::string_view stream, std::string_view filter,
      uint64_t after, size_t limit, Duration wait, size_t max_bytes) override {
    // Sequences are below 2^63: nothing comes after such an `after`.
    if (after >= uint64_t(INT64_MAX) || limit == 0) {
      return std::vector<StoredMessage>();
    }
    auto wake = ctx.OnDone([this] { wakeAll(); });
    // A caller's wait is real time; only ack waits follow the ticker.
    SteadyTime until = WaitEnd(SteadyClock::now(), wait);
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lock(mu_);
        if (closed_) return Fail(ErrStoreClosed);
        seen = published_;
      }
      auto got = readOnce(stream, filter, after, limit, max_bytes);
      if (!got) return got;
      if (!got->empty() || ctx.Done() || SteadyClock::now() >= until) {
        return got;
      }
      std::unique_lock lock(mu_);
      // A publish since `seen` may hold what we look for: look again.
      cv_.wait_until(lock, until, [&] {
        return published_ != seen || closed_ || ctx.Done() ||
               SteadyClock::now() >= until;
      });
    }
  }

  // Adding a consumer again replaces its stream, filter and ack wait but keeps its progress and
  // the deliveries that are out. A new one starts at floor 0, which means the oldest message still
  // stored.
  Error AddConsumer(const ConsumerConfig& c) override {
    std::lock_guard db(db_mu_);
    std::lock_guard lock(mu_);
    if (closed_) return ErrStoreClosed;
    put_consumer_.Reset().Bind(1, c.name).Bind(2, c.stream).Bind(3, c.filter);
    if (Error e = put_consumer_.Exec(); e) return e;
    get_floor_.Reset().Bind(1, c.name);
    auto row = get_floor_.Step();
    if (!row) return row.error();
    uint64_t floor = *row ? uint64_t(get_floor_.Int(0)) : 0;
    get_floor_.Reset();
    auto [it, added] = consumers_.try_emplace(c.name);
    it->second.cfg = c;
    // A consumer already in memory has its floor there, kept in step by Ack; the stored one
    // matters just the first time after opening.
    if (added) it->second.ack_floor = floor;
    return {};
  }

  Result<std::vector<Delivery>> Fetch(const Context& ctx,
                                      std::string_view consumer, size_t batch,
                                      Duration wait,
                                      size_t max_bytes) override {
    auto wake = ctx.OnDone([this] { wakeAll(); });
    // A caller's wait is real time; only ack waits follow the ticker.
    SteadyTime until = WaitEnd(SteadyClock::now(), wait);
    for (;;) {
      // Both locks are held from the scan to the recorded delivery, so two fetches on one consumer
      // cannot take the same message. The consumer is looked up again on each round because the
      // locks are given up while waiting.
      std::unique_lock db(db_mu_);
      std::unique_lock lock(mu_);
      if (closed_) return Fail(ErrStoreClosed);
      auto it = consumers_.find(std::string(consumer));
      if (it == consumers_.end()) return Fail(ErrNoConsumer);
      Consumer& c = it->second;
      SteadyTime now = ticker_->Now();
      // Must come before take, which passes over messages that are still listed as out.
      expire(c, now);
      auto got = take(c, batch, now, max_bytes);
      if (!got) return Fail(got.error());
      if (!got->empty() || batch == 0 || ctx.Done() ||
          SteadyClock::now() >= until) {
        return std::move(*got);
      }
      // Wake also when the first delivery out runs out of time.
      SteadyTime next = until;
      // With 30 s of the caller's wait left and a delivery that expires in 12 s, the sleep ends
      // after 12 s and the next round hands that message out again.
      for (const auto& [seq, o] : c.out) {
        next = std::min(next, RealDeadline(*ticker_, o.deadline));
      }
      // A publish needs db_mu_ to commit, so waiting with it held would block the very event
      // waited for. mu_ stays held until the wait itself gives it up, so a wake-up cannot slip in
      // between.
      db.unlock();
      cv_.wait_until(lock, next);
    }
  }

  Error Ack(std::string_view ack_id, AckKind kind,
            std::string_view consumer) override {
    std::string back;  // the filter of a consumer whose message came back
    Error e = ack(ack_id, kind, consumer, back);
    if (!back.empty()) Changed(back);
    return e;
  }

  std::optional<SteadyTime> NextRedelivery(std::string_view consumer) override {
    std::lock_guard lock(mu_);
    auto it = consumers_.find(std::string(consumer));
    if (it == consumers_.end() || it->second.out.empty()) return std::nullopt;
    SteadyTime first = SteadyTime::max();
    for (const auto& [seq, o] : it->second.out) {
      first = std::min(first, o.deadline);
    }
    return RealDeadline(*ticker_, first);
  }

  Error ack(std::string_view ack_id, AckKind kind, std::string_view consumer,
            std::string& back) {
    // Only a settlement writes; nak and progress touch memory alone.
    std::unique_lock db(db_mu_, std::defer_lock);
    if (kind == AckKind::kAck) db.lock();
    std::lock_guard lock(mu_);
    if (closed_) return ErrStoreClosed;
    auto ref = acks_.find(std::string(ack_id));
    if (ref == acks_.end()) return ErrNoMessage;
    if (!consumer.empty() && ref->second.consumer != consumer) {
      return ErrNoMessage;
    }
    auto cit = consumers_.find(ref->second.consumer);
    if (cit == consumers_.end()) return ErrNoMessage;
    Consumer& c = cit->second;
    uint64_t seq = ref->second.seq;
    auto out = c.out.find(seq);
    SteadyTime now = ticker_->Now();
    if (out == c.out.end() || out->second.ack_id != ack_id) {
      acks_.erase(ref);
      return ErrNoMessage;
    }
    if (out->second.deadline <= now) {
      acks_.erase(ref);
      c.out.erase(out);
      cv_.notify_all();
      back = c.cfg.filter;
      return ErrNoMessage;
    }
    switch (kind) {
      case AckKind::kProgress:
        out->second.deadline = now + c.cfg.ack_wait;
        return {};
      case AckKind::kNak:
        acks_.erase(ref);
        c.out.erase(out);
        cv_.notify_all();
        back = c.cfg.filter;
        return {};
      case AckKind::kAck:
        break;
    }
    Txn txn(*db_);
    if (Error e = txn.Begin(); e) return e;
    settle_.Reset().Bind(1, c.cfg.name).Bind(2, int64_t(seq));
    if (Error e = settle_.Exec(); e) return e;
    auto floor = advanceFloor(c);
    if (!floor) return floor.error();
    if (Error e = txn.Commit(); e) return e;
    c.ack_floor = *floor;
    acks_.erase(ref);
    c.out.erase(out);
    return {};
  }

  void Close() override {
    {
      std::lock_guard rlock(read_mu_);
      for (Stmt* st : {&r_index_, &r_row_, &r_subjects_}) *st = Stmt();
      rdb_.reset();
    }
    wake_.reset();
    std::lock_guard db(db_mu_);
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Best effort: the sequence is also found from the messages at open.
    for (const auto& st : streams_) {
      set_last_seq_.Reset().Bind(1, st.cfg.name).Bind(2, int64_t(st.last_seq));
      (void)set_last_seq_.Exec();
    }
    for (Stmt* s :
         {&ins_msg_, &set_last_seq_, &get_last_seq_, &get_dedup_, &put_dedup_,
          &prune_dedup_, &keep_last_, &scan_exact_, &scan_all_, &put_consumer_,
          &get_floor_, &set_floor_, &drop_below_, &deliver_, &settle_}) {
      *s = Stmt();
    }
    db_.reset();
    cv_.notify_all();
  }

 private:
  // The two prune fields count new messages and hold the time of the last prune in nanoseconds;
  // commitPublishes uses them to space out the deletes from the duplicate window.
  struct Stream {
    StreamConfig cfg;
    uint64_t last_seq = 0;
    int since_prune = 0;
    int64_t last_prune = 0;
  };
  // One delivery that awaits its answer. The deadline is in the ticker's time, not the caller's
  // real time.
  struct Out {
    std::string ack_id;
    SteadyTime deadline;
  };
  // The part of a consumer that is kept in memory. Messages at or below `ack_floor` are finished
  // with and are not scanned again.
  struct Consumer {
    ConsumerConfig cfg;
    uint64_t ack_floor = 0;
    std::map<uint64_t, Out> out;  // deliveries out, by stream seq
  };
  // Leads from an ack id back to its entry in Consumer::out. The two are added and removed
  // together, so an id found here normally has a delivery out.
  struct AckRef {
    std::string consumer;
    uint64_t seq;
  };

  // Streams are tried in their configured order and the first match wins, so overlapping subjects
  // go to the earlier stream.
  const Stream* findStream(std::string_view subject) const {
    for (const auto& s : streams_) {
      for (const auto& f : s.cfg.subjects) {
        if (SubjectMatches(f, subject)) return &s;
      }
    }
    return nullptr;
  }
  Stream* findStream(std::string_view subject) {
    return const_cast<Stream*>(std::as_const(*this).findStream(subject));
  }

  // Borrows the message and the id from the caller of Publish, who stays blocked until `done`.
  // That flag is guarded by pub_mu_; `result` is written by the committing thread before the flag
  // is set.
  struct PendingPublish {
    const Message* msg;
    std::string_view msg_id;
    Result<PubAck> result;
    bool done;
  };

  // Stores a batch in one transaction. An unknown subject or a duplicate settles just its own
  // entry, while a database error fails the whole batch, including entries that already had a
  // result. mu_ is not held during the sync to disk, so naks and progress can go on.
  void commitPublishes(const std::vector<PendingPublish*>& batch) {
    std::lock_guard db(db_mu_);
    if (closed_) {
      for (PendingPublish* p : batch) p->result = Fail(ErrStoreClosed);
      return;
    }
    Error err = [&]() -> Error {
      Txn txn(*db_);
      if (Error e = txn.Begin(); e) return e;
      // Sequences are taken here and kept only if the commit holds.
      std::map<std::string, uint64_t> last;
      std::map<std::pair<std::string, std::string>, uint64_t> ids;
      for (PendingPublish* p : batch) {
        const Message& m = *p->msg;
        Stream* s = findStream(m.subject);
        if (!s) {
          p->result = Fail(ErrNoStream);
          continue;
        }
        // `last` starts from the stream's committed sequence and counts up within the batch. With
        // last_seq 7 and three publishes of which the second repeats the first one's id, the
        // answers are 8, 8 as a duplicate, and 9.
        auto [lit, fresh] = last.try_emplace(s->cfg.name, s->last_seq);
        // A message that brings its own time is stored with it, and the duplicate window is
        // measured by that same time.
        int64_t now = UnixNano(m.time == Time{} ? clock_->Now() : m.time);
        if (!p->msg_id.empty()) {
          auto key = std::make_pair(s->cfg.name, std::string(p->msg_id));
          // Catches an id repeated within the batch whatever times its messages carry.
          if (auto it = ids.find(key); it != ids.end()) {
            p->result = PubAck{s->cfg.name, it->second, true};
            continue;
          }
          get_dedup_.Reset().Bind(1, s->cfg.name).Bind(2, p->msg_id);
          auto row = get_dedup_.Step();
          if (!row) return row.error();
          // The window includes its edge. With a window of 120 s and an id stored at 100 s, a
          // publish at 220 s is a duplicate, while one at 221 s is stored and takes over the id's
          // row.
          if (*row && get_dedup_.Int(1) >= now - window_.count()) {
            p->result = PubAck{s->cfg.name, uint64_t(get_dedup_.Int(0)), true};
            get_dedup_.Reset();
            continue;
          }
          get_dedup_.Reset();
        }
        uint64_t seq = ++lit->second;
        ins_msg_.Reset()
            .Bind(1, s->cfg.name)
            .Bind(2, int64_t(seq))
            .Bind(3, m.subject)
            .Bind(4, EncodeHeader(m.header));
        // An empty body is stored as NULL and reads back as an empty string, so readers see no
        // difference.
        if (m.data.empty()) {
          ins_msg_.BindNull(5);
        } else {
          ins_msg_.BindBlob(5, m.data);
        }
        ins_msg_.Bind(6, now).Bind(7, m.sender).Bind(8, int64_t(m.verified));
        if (Error e = ins_msg_.Exec(); e) return e;
        if (!p->msg_id.empty()) {
          put_dedup_.Reset()
              .Bind(1, s->cfg.name)
              .Bind(2, p->msg_id)
              .Bind(3, int64_t(seq))
              .Bind(4, now);
          if (Error e = put_dedup_.Exec(); e) return e;
          ids[{s->cfg.name, std::string(p->msg_id)}] = seq;
        }
        // Deletes strictly below the new sequence, so the message just stored survives. One
        // matching filter is enough, because the delete goes by the exact subject.
        for (const auto& f : s->cfg.keep_last) {
          if (SubjectMatches(f, m.subject)) {
            keep_last_.Reset()
                .Bind(1, s->cfg.name)
                .Bind(2, m.subject)
                .Bind(3, int64_t(seq));
            if (Error e = keep_last_.Exec(); e) return e;
            break;
          }
        }
        // Forget expired ids now and then rather than on every publish.
        if (++s->since_prune >= 1024 ||
            now - s->last_prune >= window_.count()) {
          // Uses the same bound as the duplicate check above: what is deleted here would no longer
          // count as a duplicate at `now`.
          prune_dedup_.Reset()
              .Bind(1, s->cfg.name)
              .Bind(2, now - window_.count());
          if (Error e = prune_dedup_.Exec(); e) return e;
          s->since_prune = 0;
          s->last_prune = now;
        }
        p->result = PubAck{s->cfg.name, seq, false};
      }
      // The streams' row is not written here: only older messages are
      // ever deleted, so the stream's newest message tells its last
      // sequence (see Open). Whatever deletes the newest must write it.
      if (Error e = txn.Commit(); e) return e;
      // Done after the commit, so a batch that failed leaves the counter alone and its numbers are
      // given out again.
      for (const auto& [name, seq] : last) {
        for (auto& s : streams_) {
          if (s.cfg.name == name) s.last_seq = seq;
        }
      }
      // The subjects must be in the set before `published_` is raised below. A reader woken
      // earlier would not find a new subject, return nothing and go back to sleep.
      std::lock_guard lock(subjects_mu_);
      for (PendingPublish* p : batch) {
        if (p->result && !p->result->duplicate) {
          subjects_[p->result->stream].insert(p->msg->subject);
        }
      }
      return {};
    }();
    if (err) {
      for (PendingPublish* p : batch) p->result = Fail(err);
      return;
    }
    std::lock_guard lock(mu_);
    // Goes up once per batch, not per message. A batch of nothing but duplicates raises it too,
    // which costs the waiters one empty look.
    published_++;
    cv_.notify_all();
  }

  // One look at the stream for Read: which stored subjects match, then the
  // index of those subjects alone, then the rows that fit.
  Result<std::vector<StoredMessage>> readOnce(std::string_view stream,
                                              std::string_view filter,
                                              uint64_t after, size_t limit,
                                              size_t max_bytes) {
    Json names = Json::array();
    {
      std::lock_guard lock(subjects_mu_);
      auto it = subjects_.find(std::string(stream));
      if (it != subjects_.end()) {
        if (!HasWildcard(filter)) {
          if (it->second.count(std::string(filter))) {
            names.push_back(std::string(filter));
          }
        } else {
          for (const auto& subj : it->second) {
            if (SubjectMatches(filter, subj)) names.push_back(subj);
          }
        }
      }
    }
    std::vector<StoredMessage> out;
    if (names.empty()) return out;
    std::string list = DumpCompact(names);
    std::lock_guard rlock(read_mu_);
    if (!rdb_) return Fail(ErrStoreClosed);
    std::vector<uint64_t> seqs;
    r_index_.Reset()
        .Bind(1, stream)
        .Bind(2, list)
        .Bind(3, int64_t(after))
        .Bind(4, int64_t(std::min<size_t>(limit, INT64_MAX)));
    size_t bytes = 0;
    for (;;) {
      auto row = r_index_.Step();
      if (!row) {
        r_index_.Reset();
        return Fail(row.error());
      }
      if (!*row) break;
      size_t size = EventBound(size_t(r_index_.Int(2)), size_t(r_index_.Int(1)),
                               r_index_.Text(3).size());
      if (!seqs.empty() && bytes + size > max_bytes) break;
      bytes += size;
      seqs.push_back(uint64_t(r_index_.Int(0)));
    }
    r_index_.Reset();
    for (uint64_t seq : seqs) {
      r_row_.Reset().Bind(1, stream).Bind(2, int64_t(seq));
      auto row = r_row_.Step();
      if (!row) {
        r_row_.Reset();
        return Fail(row.error());
      }
      // Gone since the index was read (an older status): skip it.
      if (*row) {
        auto m = rowMessage(r_row_, stream);
        if (!m) {
          r_row_.Reset();
          return Fail(m.error());
        }
        out.push_back(std::move(*m));
      }
      r_row_.Reset();
    }
    return out;
  }

  void wakeAll() {
    // Taking mu_ ensures that a waiter is either still before its check or already asleep; a
    // notify between the two would be lost. Callers must not hold mu_ themselves.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  static Result<StoredMessage> rowMessage(const Stmt& st,
                                          std::string_view stream) {
    StoredMessage m;
    m.stream = std::string(stream);
    m.seq = uint64_t(st.Int(0));
    m.msg.subject = st.Text(1);
    auto header = DecodeHeader(st.Text(2));
    if (!header)
      return Fail(Errorf("message %d: %v", st.Int(0), header.error()));
    m.msg.header = std::move(*header);
    m.msg.data = st.Blob(3);
    m.msg.time = FromUnixNano(st.Int(4));
    m.msg.sender = st.Text(5);
    m.msg.verified = st.Int(6) != 0;
    return m;
  }

  // Deliveries whose wait has passed are no longer out: their ack ids die
  // and the messages are available again.
  void expire(Consumer& c, SteadyTime now) {
    for (auto it = c.out.begin(); it != c.out.end();) {
      if (it->second.deadline <= now) {
        acks_.erase(it->second.ack_id);
        it = c.out.erase(it);
      } else {
        ++it;
      }
    }
  }

  Result<std::vector<Delivery>> take(Consumer& c, size_t batch, SteadyTime now,
                                     size_t max_bytes) {
    size_t bytes = 0;
    std::vector<Delivery> got;
    if (batch == 0) return got;
    bool exact = !HasWildcard(c.cfg.filter);
    Stmt& st = exact ? scan_exact_ : scan_all_;
    st.Reset()
        .Bind(1, c.cfg.stream)
        .Bind(2, c.cfg.filter)
        .Bind(3, int64_t(c.ack_floor))
        .Bind(4, c.cfg.name);
    while (got.size() < batch) {
      auto row = st.Step();
      if (!row) {
        st.Reset();
        return Fail(row.error());
      }
      if (!*row) break;
      uint64_t seq = uint64_t(st.Int(0));
      if (st.Int(8) != 0 || c.out.count(seq)) continue;
      auto row_msg = rowMessage(st, c.cfg.stream);
      if (!row_msg) {
        st.Reset();
        return Fail(row_msg.error());
      }
      StoredMessage m = std::move(*row_msg);
      if (!exact && !SubjectMatches(c.cfg.filter, m.msg.subject)) continue;
      size_t size = EventBound(m.msg.data.size(), st.Text(2).size(),
                               m.msg.subject.size());
      if (!got.empty() && bytes + size > max_bytes) break;
      bytes += size;
      got.push_back(Delivery{std::move(m), "", 0});
    }
    st.Reset();
    if (got.empty()) return got;
    // The count is stored before the message leaves, so a crash never
    // makes a delivery look like the first again.
    Txn txn(*db_);
    if (Error e = txn.Begin(); e) return Fail(e);
    for (auto& d : got) {
      deliver_.Reset().Bind(1, c.cfg.name).Bind(2, int64_t(d.stored.seq));
      auto row = deliver_.Step();
      if (!row || !*row) {
        Error e = row ? SqliteError(db_->raw(), "deliver") : row.error();
        deliver_.Reset();
        return Fail(e);
      }
      d.delivered = uint64_t(deliver_.Int(0));
      deliver_.Reset();
    }
    if (Error e = txn.Commit(); e) return Fail(e);
    for (auto& d : got) {
      d.ack_id = Sprintf("%s.%d", nonce_, ++counter_);
      c.out[d.stored.seq] = Out{d.ack_id, now + c.cfg.ack_wait};
      acks_[d.ack_id] = AckRef{c.cfg.name, d.stored.seq};
    }
    return got;
  }

  // Moves the ack floor over the settled messages just above it, and
  // forgets their per-message state.
  Result<uint64_t> advanceFloor(Consumer& c) {
    bool exact = !HasWildcard(c.cfg.filter);
    Stmt& st = exact ? scan_exact_ : scan_all_;
    st.Reset()
        .Bind(1, c.cfg.stream)
        .Bind(2, c.cfg.filter)
        .Bind(3, int64_t(c.ack_floor))
        .Bind(4, c.cfg.name);
    uint64_t floor = c.ack_floor;
    for (;;) {
      auto row = st.Step();
      if (!row) {
        st.Reset();
        return Fail(row.error());
      }
      if (!*row) break;
      if (!exact && !SubjectMatches(c.cfg.filter, st.Text(1))) continue;
      if (st.Int(8) == 0) break;
      floor = uint64_t(st.Int(0));
    }
    st.Reset();
    // Nothing moved, because an earlier message is still open. The settlement stays in its own row
    // until the floor passes it.
    if (floor == c.ack_floor) return floor;
    set_floor_.Reset().Bind(1, c.cfg.name).Bind(2, int64_t(floor));
    if (Error e = set_floor_.Exec(); e) return Fail(e);
    drop_below_.Reset().Bind(1, c.cfg.name).Bind(2, int64_t(floor));
    if (Error e = drop_below_.Exec(); e) return Fail(e);
    return floor;
  }

  const Clock* clock_;
  Ticker* ticker_;
  std::shared_ptr<std::function<void()>> wake_;  // what the ticker calls
  const Duration window_;
  // The first half of each ack id; see take.
  const std::string nonce_;

  // Lock order: pub_mu_ is never held with the others; db_mu_ (the
  // connection, its statements and the streams' sequences) before mu_ (the
  // consumers' in-memory state and the waiters' condition).
  std::mutex pub_mu_;
  std::condition_variable pub_cv_;
  std::vector<PendingPublish*> pending_;
  // True while one publisher commits for the others; guarded by pub_mu_, like `pending_`.
  bool committing_ = false;

  std::mutex db_mu_;
  std::unique_ptr<Db> db_;
  std::vector<Stream> streams_;

  // The readers' connection and statements; never held with the others.
  std::mutex read_mu_;
  std::unique_ptr<Db> rdb_;
  // Belong to `rdb_` and are used under read_mu_, apart from the setup in Open.
  Stmt r_index_, r_row_, r_subjects_;
  // The subjects each stream holds, so that a filter finds its subjects
  // without reading messages. Taken alone.
  std::mutex subjects_mu_;
  std::map<std::string, std::set<std::string>> subjects_;

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t published_ = 0;  // commits so far, for readers waiting
  bool closed_ = false;     // written under both db_mu_ and mu_
  std::map<std::string, Consumer> consumers_;
  // The deliveries out across the consumers, by ack id; guarded by mu_, as is `counter_`.
  std::unordered_map<std::string, AckRef> acks_;
  uint64_t counter_ = 0;

  Stmt ins_msg_, set_last_seq_, get_last_seq_, get_dedup_, put_dedup_,
      prune_dedup_, keep_last_, scan_exact_, scan_all_, put_consumer_,
      get_floor_, set_floor_, drop_below_, deliver_, settle_;
};

}  // namespace

// The file is created with its private mode before SQLite opens it. SQLite gives the WAL and
// shared-memory files the same permissions as the database, so they follow suit.
Result<std::unique_ptr<MessageStore>> OpenSqliteMessageStore(
    const SqliteOptions& opts) {
  if (Error e = CreatePrivateFile(opts.path); e) return Fail(e);
  auto s = std::make_unique<SqliteMessageStore>(opts);
  if (Error e = s->Open(opts.path); e) return Fail(e);
  return std::unique_ptr<MessageStore>(std::move(s));
}

}  // namespace truvel::daemon
