/*
 * Wraps one SQLite connection and its prepared statements, and brings the database file to the
 * daemon's schema. A caller makes the file private, opens a Db on it, prepares statements once,
 * and then repeats Reset, Bind and Step or Exec on each. Errors carry SQLite's own message, taken
 * from the connection right after the failing call. Writes that belong together go between Begin
 * and Commit, and migrate uses the same pair, so that a half-made schema is not left behind.
 * Neither class locks: all use of a connection and its statements has to be serialised by the
 * owner.
 */
#include "daemon/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/fs.h"

namespace truvel::daemon {

namespace {

// Version 1: the messaging tables (one row per stream, its messages, the
// duplicate window, durable consumers with their ack floor and the state of
// every message above it) and the archive tables. The duplicate window has
// no time index: it holds a few minutes of ids and is pruned by a scan now
// and then.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE streams(
  name TEXT PRIMARY KEY,
  last_seq INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE messages(
  id INTEGER PRIMARY KEY,
  stream TEXT NOT NULL,
  seq INTEGER NOT NULL,
  subject TEXT NOT NULL,
  header TEXT NOT NULL,
  data BLOB,
  time_ns INTEGER NOT NULL,
  sender TEXT NOT NULL,
  verified INTEGER NOT NULL,
  UNIQUE(stream, seq)
);
CREATE INDEX messages_subject ON messages(stream, subject, seq);
CREATE TABLE dedup(
  stream TEXT NOT NULL,
  msg_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  time_ns INTEGER NOT NULL,
  PRIMARY KEY(stream, msg_id)
) WITHOUT ROWID;
CREATE TABLE consumers(
  name TEXT PRIMARY KEY,
  stream TEXT NOT NULL,
  filter TEXT NOT NULL,
  ack_floor INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE consumer_msgs(
  consumer TEXT NOT NULL,
  seq INTEGER NOT NULL,
  delivered INTEGER NOT NULL,
  acked INTEGER NOT NULL,
  PRIMARY KEY(consumer, seq)
) WITHOUT ROWID;
CREATE TABLE archive_sessions(
  id TEXT PRIMARY KEY,
  seat TEXT NOT NULL,
  owner TEXT NOT NULL,
  started_ns INTEGER NOT NULL,
  last_ns INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE archive_turns(
  session_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  at_ns INTEGER NOT NULL,
  role TEXT NOT NULL,
  body TEXT NOT NULL,
  meta TEXT,
  PRIMARY KEY(session_id, seq)
);
)sql";

}  // namespace

// There is no O_TRUNC, so an existing database keeps its contents and just has its mode set.
// SQLite would otherwise create the file itself, with a mode that depends on the umask.
Error CreatePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  // An older file may have been made with a wider mode.
  int rc = ::fchmod(fd, 0600);
  // Saved at once because close may overwrite errno before the fchmod result is reported.
  int err = errno;
  ::close(fd);
  if (rc != 0) return PathError("chmod", path, err);
  return {};
}

// The message describes the latest failed call on the connection, so call this before using `db`
// again. A null `db` is what SQLite hands back when it could not allocate a connection.
Error SqliteError(sqlite3* db, std::string_view what) {
  return Errorf("sqlite: %s: %s", what,
                db ? sqlite3_errmsg(db) : "out of memory");
}

// The old statement is finalized before the new one is taken over, and `o` is left empty so that
// its destructor has nothing to finalize. Assigning an empty Stmt() is therefore the way to
// finalize a statement early.
Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (s_) sqlite3_finalize(s_);
    db_ = o.db_;
    s_ = o.s_;
    o.s_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

// sqlite3_reset alone keeps the old bindings. They are cleared as well, so a parameter that the
// next run does not bind reads as NULL instead of a value from the run before.
Stmt& Stmt::Reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  return *this;
}

// SQLite refuses to bind on a statement that was stepped and not reset, so a chain of binds begins
// with Reset().
Stmt& Stmt::Bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so `v` may go away before the statement runs.
Stmt& Stmt::Bind(int i, std::string_view v) {
  sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::BindBlob(int i, std::string_view v) {
  // A zero-length blob still binds as a blob, not as NULL.
  sqlite3_bind_blob64(s_, i, v.empty() ? "" : v.data(), v.size(),
                      SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::BindNull(int i) {
  sqlite3_bind_null(s_, i);
  return *this;
}

// After the last row the statement is not reset here; that is left to the caller. On an error it
// is, and the error names the SQL text that failed.
Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = SqliteError(db_, sqlite3_sql(s_));
  sqlite3_reset(s_);
  return Fail(e);
}

// Rows are stepped over and dropped. Both ways out reset the statement, so it holds neither a
// cursor nor bindings afterwards.
Error Stmt::Exec() {
  for (;;) {
    auto r = Step();
    if (!r) {
      Reset();
      return r.error();
    }
    if (!*r) break;
  }
  Reset();
  return {};
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }

// The text is fetched before its length, since fetching may convert the value and the length must
// be that of the converted form. The result is a copy because SQLite's pointer dies with the next
// step or reset. NULL reads as an empty string.
std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// NULL and a zero-length blob both come back empty; IsNull tells them apart.
std::string Stmt::Blob(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

bool Stmt::IsNull(int col) const {
  return sqlite3_column_type(s_, col) == SQLITE_NULL;
}

Result<std::unique_ptr<Db>> Db::Open(const std::string& path, bool migrate) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  if (rc != SQLITE_OK) {
    Error e = Errorf("sqlite: open %s: %s", path,
                     raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    // A failed open can still yield a handle, which has to be closed; closing a null one does
    // nothing.
    sqlite3_close(raw);
    return Fail(e);
  }
  // From here the Db owns the handle, so each error return below closes it.
  std::unique_ptr<Db> db(new Db(raw));
  sqlite3_extended_result_codes(raw, 1);
  // Other connections of this process (the archive's) may hold the write
  // lock briefly; wait for them rather than fail.
  sqlite3_busy_timeout(raw, 30000);
  if (Error e = db->ExecScript("PRAGMA journal_mode=WAL;"
                               "PRAGMA synchronous=FULL;"
                               "PRAGMA foreign_keys=ON;");
      e) {
    return Fail(e);
  }
  // A further connection to a file that is already migrated passes false.
  if (migrate) {
    if (Error e = db->migrate(); e) return Fail(e);
  }
  return db;
}

// With close_v2 a statement that outlives its Db does not make the close fail: SQLite frees the
// connection once the last statement is finalized.
Db::~Db() { sqlite3_close_v2(db_); }

// The persistent flag tells SQLite that the statement will be kept and reused for long. If `sql`
// held several statements, just the first would be compiled.
Result<Stmt> Db::Prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), int(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return Fail(SqliteError(db_, "prepare"));
  return Stmt(db_, s);
}

// Stops at the first statement that fails. Those before it stay in effect unless a transaction
// around the script is rolled back.
Error Db::ExecScript(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e = Errorf("sqlite: %s", msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return e;
  }
  return {};
}

// A transaction that starts as a reader and turns writer can fail at once if another connection
// wrote in between. Taking the write lock first lets the busy timeout do the waiting.
Error Db::Begin() { return ExecScript("BEGIN IMMEDIATE"); }
Error Db::Commit() {
  Error e = ExecScript("COMMIT");
  // A failed COMMIT can leave the transaction open, and the next Begin would then fail as nested.
  if (e) Rollback();
  return e;
}
void Db::Rollback() {
  // Some errors make SQLite roll back by itself. Autocommit is on again then, and a second
  // ROLLBACK would be an error.
  if (!sqlite3_get_autocommit(db_))
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// The version is read under the write lock, so two openers cannot both find 0 and create the
// tables. The user_version lives in the database file and commits together with the tables: a new
// file goes from 0 to 1 with its tables or stays at 0 without them, and a file already at 1 passes
// through unchanged.
Error Db::migrate() {
  if (Error e = Begin(); e) return e;
  auto st = Prepare("PRAGMA user_version");
  if (!st) {
    Rollback();
    return st.error();
  }
  auto row = st->Step();
  if (!row) {
    Rollback();
    return row.error();
  }
  int64_t version = *row ? st->Int(0) : 0;
  st->Reset();
  // A file from a newer program is refused before anything in it is changed.
  if (version > kSchemaVersion) {
    Rollback();
    return Errorf(
        "sqlite: the database has schema version %d, newer than this "
        "program's %d",
        version, kSchemaVersion);
  }
  if (version < 1) {
    if (Error e = ExecScript(kSchemaV1); e) {
      Rollback();
      return e;
    }
  }
  // Later versions add their steps here, each guarded by `version < N`.
  if (version < kSchemaVersion) {
    // PRAGMA takes no parameters; the number is a compile-time constant.
    if (Error e = ExecScript("PRAGMA user_version=1"); e) {
      Rollback();
      return e;
    }
  }
  return Commit();
}

}  // namespace truvel::daemon
