// The embedded archive: sessions of numbered turns in the daemon's
// database, on a connection of their own so that archive writes never wait
// behind message fetches in this process (SQLite's lock still orders them).
#include <climits>
#include <map>
#include <mutex>

#include "base/format.h"
#include "daemon/archive_merge.h"
#include "daemon/sqlite.h"
#include "daemon/store.h"

namespace truvel::daemon {

namespace {

// One connection and six prepared statements, shared by Put and Get under one mutex. Open must
// succeed before either is used; after Close the database pointer is null and both answer
// ErrStoreClosed.
class SqliteArchiveStore : public ArchiveStore {
 public:
  Error Open(const std::string& path) {
    auto db = Db::Open(path, true);
    if (!db) return db.error();
    db_ = std::move(*db);
    struct {
      Stmt* st;
      const char* sql;
    } stmts[] = {
        {&get_session_,
         "SELECT seat, owner, started_ns, last_ns FROM archive_sessions "
         "WHERE id = ?1"},
        {&ins_session_,
         "INSERT INTO archive_sessions(id, seat, owner, started_ns, last_ns) "
         "VALUES(?1, ?2, ?3, ?4, ?4)"},
        {&touch_session_,
         "UPDATE archive_sessions SET last_ns = ?2 WHERE id = ?1"},
        {&get_turn_,
         "SELECT role, body FROM archive_turns WHERE session_id = ?1 AND seq "
         "= ?2"},
        {&ins_turn_,
         "INSERT INTO archive_turns(session_id, seq, at_ns, role, body, meta) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6)"},
        {&page_,
         "SELECT seq, at_ns, role, body, meta FROM archive_turns WHERE "
         "session_id = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3"},
    };
    for (auto& s : stmts) {
      auto st = db_->Prepare(s.sql);
      if (!st) return st.error();
      *s.st = std::move(*st);
    }
    return {};
  }

  ~SqliteArchiveStore() override { Close(); }

  Result<PutResult> Put(std::string_view id, std::string_view seat,
                        std::string_view owner,
                        const std::vector<ArchiveTurn>& turns,
                        Time now) override {
    std::lock_guard lock(mu_);
    if (!db_) return Fail(ErrStoreClosed);
    // The transaction begins before the owner is read, so that the decision about the turns and
    // the writes that follow from it belong together. Success is returned only after Commit.
    Txn txn(*db_);
    if (Error e = txn.Begin(); e) return Fail(e);
    get_session_.Reset().Bind(1, id);
    auto row = get_session_.Step();
    if (!row) return Fail(row.error());
    bool exists = *row;
    // An empty seat tells MergeTurns that the session is new. The text is taken before the Reset,
    // which gives up the row.
    std::string owner_seat = exists ? get_session_.Text(0) : std::string();
    get_session_.Reset();
    auto merge = MergeTurns(
        owner_seat, seat, turns,
        [&](int64_t seq, std::string* role, std::string* body) -> Result<bool> {
          // MergeTurns asks this only for a session that exists, and only for a seq it has not
          // already accepted from the same request. Role and body are filled in only when a row is
          // found.
          get_turn_.Reset().Bind(1, id).Bind(2, seq);
          auto r = get_turn_.Step();
          if (!r) return Fail(r.error());
          if (*r) {
            *role = get_turn_.Text(0);
            *body = get_turn_.Text(1);
          }
          get_turn_.Reset();
          return *r;
        });
    if (!merge) return Fail(merge.error());
    PutResult res;
    res.duplicates = merge->duplicates;
    // The map holds pointers into the caller's turns, valid for this call only, and is ordered by
    // seq, so the inserts run in that order whatever the order of the request.
    const auto& fresh = merge->fresh;
    if (!exists) {
      // The statement uses ?4 twice, so a new session starts with last_ns equal to started_ns.
      ins_session_.Reset().Bind(1, id).Bind(2, seat).Bind(3, owner).Bind(
          4, UnixNano(now));
      if (Error e = ins_session_.Exec(); e) return Fail(e);
    }
    for (const auto& [seq, t] : fresh) {
      ins_turn_.Reset()
          .Bind(1, id)
          .Bind(2, seq)
          .Bind(3, UnixNano(t->at))
          .Bind(4, t->role)
          .Bind(5, t->body);
      // An empty meta is stored as NULL, and Get leaves the turn's meta at its default when it
      // reads NULL.
      if (t->meta.empty()) {
        ins_turn_.BindNull(6);
      } else {
        ins_turn_.Bind(6, t->meta);
      }
      if (Error e = ins_turn_.Exec(); e) return Fail(e);
      res.inserted++;
    }
    // Only a put that adds a turn moves last_ns; one made up of duplicates leaves the session as
    // it was. A new session has the time from its insert.
    if (exists && res.inserted > 0) {
      touch_session_.Reset().Bind(1, id).Bind(2, UnixNano(now));
      if (Error e = touch_session_.Exec(); e) return Fail(e);
    }
    if (Error e = txn.Commit(); e) return Fail(e);
    return res;
  }

  Result<HistoryPage> Get(std::string_view id, bool all,
                          std::optional<int64_t> after, size_t limit) override {
    std::lock_guard lock(mu_);
    if (!db_) return Fail(ErrStoreClosed);
    HistoryPage page;
    get_session_.Reset().Bind(1, id);
    auto row = get_session_.Step();
    if (!row) return Fail(row.error());
    if (!*row) {
      get_session_.Reset();
      return Fail(ErrNotFound);
    }
    page.session.id = std::string(id);
    page.session.seat = get_session_.Text(0);
    page.session.owner = get_session_.Text(1);
    page.session.started_at = FromUnixNano(get_session_.Int(2));
    page.session.last_at = FromUnixNano(get_session_.Int(3));
    get_session_.Reset();

    // The bound is exclusive (seq > ?2), so without a cursor it starts at the lowest integer,
    // which lets in seq 0 and negative ones. With `all` the cursor is ignored.
    int64_t from = after && !all ? *after : INT64_MIN;
    // One row more than asked tells whether another page follows.
    int64_t want = all ? -1 : int64_t(limit) + 1;
    // SQLite takes a negative LIMIT as no limit, which is how `all` reads the whole session with
    // the same statement.
    page_.Reset().Bind(1, id).Bind(2, from).Bind(3, want);
    for (;;) {
      auto r = page_.Step();
      if (!r) {
        page_.Reset();
        return Fail(r.error());
      }
      if (!*r) break;
      ArchiveTurn t;
      t.seq = page_.Int(0);
      t.at = FromUnixNano(page_.Int(1));
      t.role = page_.Text(2);
      t.body = page_.Text(3);
      if (!page_.IsNull(4)) t.meta = page_.Text(4);
      page.turns.push_back(std::move(t));
    }
    page_.Reset();
    // With turns 0, 1 and 2 and a limit of 2, three rows are read, the third is dropped and next
    // becomes 1, the value to pass as `after` for the following page.
    if (!all && page.turns.size() > limit) {
      page.turns.resize(limit);
      page.has_next = true;
      // A limit of 0 still reads one row and drops it; next then repeats the starting point, so
      // that no turn is skipped.
      page.next = page.turns.empty() ? from : page.turns.back().seq;
    }
    return page;
  }

  void Close() override {
    std::lock_guard lock(mu_);
    // The statements go before the connection, since SQLite does not fully close a database that
    // still has unfinalized ones. The destructor calls this again after an explicit Close and then
    // finds everything empty.
    for (Stmt* s : {&get_session_, &ins_session_, &touch_session_, &get_turn_,
                    &ins_turn_, &page_}) {
      *s = Stmt();
    }
    db_.reset();
  }

 private:
  // Guards the statements as well as the pointer: a statement carries its bindings and its current
  // row from call to call, so two threads cannot use one at once.
  std::mutex mu_;
  std::unique_ptr<Db> db_;
  // Declared after db_ and so destroyed before it.
  Stmt get_session_, ins_session_, touch_session_, get_turn_, ins_turn_, page_;
};

}  // namespace

Result<std::unique_ptr<ArchiveStore>> OpenSqliteArchiveStore(
    const std::string& path) {
  if (Error e = CreatePrivateFile(path); e) return Fail(e);
  auto s = std::make_unique<SqliteArchiveStore>();
  // On failure the half-opened store is destroyed here, and its destructor drops the statements
  // prepared so far.
  if (Error e = s->Open(path); e) return Fail(e);
  return std::unique_ptr<ArchiveStore>(std::move(s));
}

}  // namespace truvel::daemon
