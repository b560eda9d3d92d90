// The daemon's embedded store: persisted publishes per second, a publish ->
// pull -> ack cycle per second, the same over the real socket, and beside
// them the raw SQLite insert rate with the same durability settings (WAL,
// synchronous=FULL, one transaction per row) on the same disk: of a bare
// row, and of the daemon's own rows for one publish (the floor of a
// persisted publish).
//
// The folder is TRUVEL_BENCH_DIR when set, else /tmp; each benchmark uses a
// fresh database in it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "daemon/server.h"
#include "daemon/store.h"
#include "daemonclient/client.h"

using namespace std::chrono_literals;

namespace truvel::daemon {
namespace {

// The raw inserts and the daemon's messages carry this same 200-byte body, so their rates compare
// like with like. It lives for the whole program, which lets the raw statements bind it without a
// copy.
const std::string kPayload(200, 'x');

// Owns one temporary folder and deletes it at scope end. Declare it before whatever opens a
// database inside, so that reverse destruction closes the database first.
class BenchDir {
 public:
  BenchDir() {
    const char* base = getenv("TRUVEL_BENCH_DIR");
    // An empty variable counts as unset. mkdtemp writes the chosen name over the X's in place, so
    // the template has to be a writable string.
    std::string tmpl =
        std::string(base && *base ? base : "/tmp") + "/tvb.XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_RawSqliteInsert(benchmark::State& state) {
  BenchDir dir;
  sqlite3* db = nullptr;
  sqlite3_open((dir.path() + "/raw.db").c_str(), &db);
  // With WAL, synchronous=FULL syncs the log at each commit; at NORMAL a commit would not wait for
  // the disk and the floor would come out far too low.
  sqlite3_exec(
      db,
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, subject TEXT, data BLOB)",
      nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  // Prepared once, so the loop does not time SQL parsing. There is no BEGIN, so each step commits
  // a transaction of its own.
  sqlite3_prepare_v2(db, "INSERT INTO t(subject, data) VALUES(?1, ?2)", -1, &st,
                     nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, "seats.local.alpha.inbox", -1, SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, kPayload.data(), int(kPayload.size()),
                      SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("insert failed");
    // A stepped statement must be reset before it can be bound again; without this the next
    // round's binds are refused.
    sqlite3_reset(st);
  }
  // Statements go before the connection: sqlite3_close refuses to close while one is still
  // unfinalized.
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteInsert)->UseRealTime();

// The floor of a persisted publish: the daemon's own rows (the message with
// its subject index, and its Nats-Msg-Id in the duplicate window, looked up
// first) in one transaction, at the same settings, by raw SQLite calls.
void BM_RawSqliteDaemonRows(benchmark::State& state) {
  BenchDir dir;
  sqlite3* db = nullptr;
  sqlite3_open((dir.path() + "/raw.db").c_str(), &db);
  // One publish here writes four b-trees: the messages table, the automatic index behind
  // UNIQUE(stream, seq), messages_subject, and dedup, which has no separate index because WITHOUT
  // ROWID stores the rows in the primary key itself.
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
               "PRAGMA foreign_keys=ON;"
               "CREATE TABLE messages(id INTEGER PRIMARY KEY, stream TEXT NOT "
               "NULL, seq INTEGER NOT NULL, subject TEXT NOT NULL, header TEXT "
               "NOT NULL, data BLOB, time_ns INTEGER NOT NULL, sender TEXT NOT "
               "NULL, verified INTEGER NOT NULL, UNIQUE(stream, seq));"
               "CREATE INDEX messages_subject ON messages(stream, subject, "
               "seq);"
               "CREATE TABLE dedup(stream TEXT NOT NULL, msg_id TEXT NOT NULL, "
               "seq INTEGER NOT NULL, time_ns INTEGER NOT NULL, PRIMARY "
               "KEY(stream, msg_id)) WITHOUT ROWID;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *begin = nullptr, *commit = nullptr, *get = nullptr,
               *ins = nullptr, *dup = nullptr;
  // IMMEDIATE takes the write lock before the dedup lookup, so the lookup and both inserts run
  // under one lock rather than starting as a reader and upgrading.
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT seq, time_ns FROM dedup WHERE stream = ?1 AND "
                     "msg_id = ?2",
                     -1, &get, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages(stream, seq, subject, header, data, "
                     "time_ns, sender, verified) VALUES(?1, ?2, ?3, ?4, ?5, "
                     "?6, ?7, ?8)",
                     -1, &ins, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO dedup(stream, msg_id, seq, time_ns) "
                     "VALUES(?1, ?2, ?3, ?4) ON CONFLICT(stream, msg_id) DO "
                     "UPDATE SET seq = ?3, time_ns = ?4",
                     -1, &dup, nullptr);
  int64_t seq = 0;
  for (auto _ : state) {
    // The first round has seq 1 and id "t0-1". Both must be new each round: a repeated seq breaks
    // UNIQUE(stream, seq), and a repeated id would be found by the lookup. seq also fills the time
    // columns.
    seq++;
    std::string id = "t0-" + std::to_string(seq);
    // ok carries the first failure forward: the && skips each later step, so COMMIT runs just when
    // everything before it succeeded. Binds and resets run regardless.
    bool ok = sqlite3_step(begin) == SQLITE_DONE;
    sqlite3_reset(begin);
    sqlite3_bind_text(get, 1, "SEATS", -1, SQLITE_STATIC);
    // Bound without a copy, here and for the dedup insert; id lives to the end of the round, past
    // both steps.
    sqlite3_bind_text(get, 2, id.data(), int(id.size()), SQLITE_STATIC);
    // DONE means no row, the expected answer for a new id. A row found would count as a failure.
    ok = ok && sqlite3_step(get) == SQLITE_DONE;
    sqlite3_reset(get);
    sqlite3_bind_text(ins, 1, "SEATS", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 2, seq);
    sqlite3_bind_text(ins, 3, "seats.local.alpha.inbox", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, "{}", -1, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 5, kPayload.data(), int(kPayload.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(ins, 6, seq);
    sqlite3_bind_text(ins, 7, "spiffe://local/user/bench", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 8, 1);
    ok = ok && sqlite3_step(ins) == SQLITE_DONE;
    sqlite3_reset(ins);
    sqlite3_bind_text(dup, 1, "SEATS", -1, SQLITE_STATIC);
    sqlite3_bind_text(dup, 2, id.data(), int(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(dup, 3, seq);
    sqlite3_bind_int64(dup, 4, seq);
    ok = ok && sqlite3_step(dup) == SQLITE_DONE;
    sqlite3_reset(dup);
    ok = ok && sqlite3_step(commit) == SQLITE_DONE;
    sqlite3_reset(commit);
    if (!ok) state.SkipWithError("insert failed");
  }
  for (sqlite3_stmt* st : {begin, commit, get, ins, dup}) sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteDaemonRows)->UseRealTime();

// Aborts on failure, having no benchmark state to report through. The database lies inside dir, so
// the caller must drop the store before dir.
std::unique_ptr<MessageStore> OpenStore(const BenchDir& dir) {
  SqliteOptions o;
  o.path = dir.path() + "/truvel.db";
  auto s = OpenSqliteMessageStore(o);
  if (!s) abort();
  return std::move(*s);
}

Message Inbox() {
  Message m;
  m.subject = "seats.local.alpha.inbox";
  m.data = kPayload;
  m.sender = "spiffe://local/user/bench";
  m.verified = true;
  return m;
}

// The library runs this function once in each thread, and the statics are what the threads share.
// Thread 0 sets them up before the loop and tears them down after it; the loop's start and end are
// barriers, so other threads may touch store only inside the loop.
void BM_StorePublish(benchmark::State& state) {
  static BenchDir* dir;
  static std::unique_ptr<MessageStore> store;
  if (state.thread_index() == 0) {
    dir = new BenchDir;
    store = OpenStore(*dir);
  }
  Message m = Inbox();
  uint64_t n = 0;
  for (auto _ : state) {
    // Each thread counts from 0, so the thread index keeps ids apart: thread 3 starts with "t3-0",
    // thread 4 with "t4-0".
    auto r = store->Publish(m, "t" + std::to_string(state.thread_index()) +
                                   "-" + std::to_string(n++));
    if (!r) state.SkipWithError("publish failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Closes the database before its folder is removed.
    store.reset();
    delete dir;
  }
}
BENCHMARK(BM_StorePublish)->UseRealTime()->Threads(1)->Threads(8);

void BM_StoreCycle(benchmark::State& state) {
  BenchDir dir;
  auto store = OpenStore(dir);
  // AddConsumer and Ack return an error, so true means failure; Publish and Fetch return a result,
  // so false does.
  if (store->AddConsumer({"local/alpha", std::string(kSeatsStream),
                          "seats.local.alpha.inbox", 5min})) {
    state.SkipWithError("consumer");
  }
  Message m = Inbox();
  uint64_t n = 0;
  for (auto _ : state) {
    if (!store->Publish(m, "m-" + std::to_string(n++))) {
      state.SkipWithError("publish failed");
      break;
    }
    // One message is published, fetched and acked per round, so a fetch that comes back empty is a
    // failure too.
    auto got = store->Fetch(Context(), "local/alpha", 1, 1s);
    if (!got || got->size() != 1) {
      state.SkipWithError("fetch failed");
      break;
    }
    if (store->Ack((*got)[0].ack_id, AckKind::kAck)) {
      state.SkipWithError("ack failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreCycle)->UseRealTime();

// The whole daemon: a client's publish over the socket, and the cycle the
// runtime runs (publish, pull with a wait, ack), each call on its own
// connection.
class SocketFixture {
 public:
  SocketFixture() : store_(OpenStore(dir_)) {
    ServerOptions o;
    o.socket_path = dir_.path() + "/d.sock";
    server_ = std::make_unique<Server>(o, store_.get(), nullptr);
    if (server_->Start()) abort();
    client_ = daemonclient::New(o.socket_path);
  }
  // The session goes while the server still answers, and the server stops before the members,
  // among them the store it points to, are destroyed.
  ~SocketFixture() {
    session_.reset();
    server_->Stop();
  }
  daemonclient::Client& client() { return client_; }
  // Separate from the constructor because plain publishing needs no session. The seat is the one
  // whose inbox InboxRequest addresses and BM_SocketCycle pulls from.
  void OpenSession() {
    auto s = client_.OpenSession(Context(), {"seat", "", "", 0, "alpha"});
    if (!s) abort();
    session_ = std::move(*s);
  }

 private:
  // Order matters: store_ is built from dir_, and server_ holds a raw pointer to store_.
  // Destruction runs in reverse, so the folder goes last.
  BenchDir dir_;
  std::unique_ptr<MessageStore> store_;
  std::unique_ptr<Server> server_;
  daemonclient::Client client_;
  std::unique_ptr<daemonclient::Session> session_;
};

// Callers pass a new n each time, since it forms the message id: 7 gives "m-7".
daemonclient::PublishRequest InboxRequest(uint64_t n) {
  daemonclient::PublishRequest p;
  p.Subject = "seats.local.alpha.inbox";
  p.Data = kPayload;
  p.Header = {{"Nats-Msg-Id", {"m-" + std::to_string(n)}}};
  p.Persist = true;
  return p;
}

void BM_SocketPublish(benchmark::State& state) {
  SocketFixture f;
  uint64_t n = 0;
  for (auto _ : state) {
    if (!f.client().Publish(Context(), InboxRequest(n++))) {
      state.SkipWithError("publish failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocketPublish)->UseRealTime();

void BM_SocketCycle(benchmark::State& state) {
  SocketFixture f;
  f.OpenSession();
  uint64_t n = 0;
  for (auto _ : state) {
    if (!f.client().Publish(Context(), InboxRequest(n++))) {
      state.SkipWithError("publish failed");
      break;
    }
    auto ev = f.client().Pull(Context(), "alpha", 5s);
    // Two layers: the call itself failed, or it succeeded without bringing an event.
    if (!ev || !*ev) {
      state.SkipWithError("pull failed");
      break;
    }
    if (f.client().Ack(Context(), (*ev)->AckID, "ack")) {
      state.SkipWithError("ack failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocketCycle)->UseRealTime();

// Many seats at once, each thread one seat's runtime: the cycle's rate
// summed over the threads.
void BM_SocketCycleConcurrent(benchmark::State& state) {
  // Made by thread 0 before the loop's start barrier, so the other threads may use it only from
  // inside the loop. That is why each opens its session in its first round, within the timed part.
  static SocketFixture* f;
  if (state.thread_index() == 0) f = new SocketFixture;
  std::string seat = "seat" + std::to_string(state.thread_index());
  std::unique_ptr<daemonclient::Session> session;
  uint64_t n = 0;
  for (auto _ : state) {
    if (!session) {
      auto s = f->client().OpenSession(Context(), {"seat", "", "", 0, seat});
      if (!s) {
        state.SkipWithError("session failed");
        break;
      }
      session = std::move(*s);
    }
    daemonclient::PublishRequest p = InboxRequest(n++);
    p.Subject = "seats.local." + seat + ".inbox";
    // Replaces the "m-" id, which would repeat across threads. n has already moved on, so thread 3
    // starts with "seat3-1".
    p.Header = {{"Nats-Msg-Id", {seat + "-" + std::to_string(n)}}};
    if (!f->client().Publish(Context(), p)) {
      state.SkipWithError("publish failed");
      break;
    }
    auto ev = f->client().Pull(Context(), seat, 5s);
    if (!ev || !*ev) {
      state.SkipWithError("pull failed");
      break;
    }
    if (f->client().Ack(Context(), (*ev)->AckID, "ack")) {
      state.SkipWithError("ack failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Closed before this thread counts itself finished, while the daemon is sure to be up.
  if (session && session->Close()) state.SkipWithError("session close failed");
  session.reset();
  // The last thread out takes the daemon down.
  static std::atomic<int> finished{0};
  // With 8 threads, the one that brings the count to 8 deletes the fixture; thread 0 could arrive
  // while others are still closing sessions. The count returns to 0 because the library calls this
  // function again for further runs.
  if (++finished == state.threads()) {
    finished = 0;
    delete f;
  }
}
BENCHMARK(BM_SocketCycleConcurrent)->UseRealTime()->Threads(8)->Threads(50);

}  // namespace
}  // namespace truvel::daemon

BENCHMARK_MAIN();
