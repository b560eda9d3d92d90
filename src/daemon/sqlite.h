// A thin RAII layer over the SQLite C API: one connection, statements that
// are prepared once and bound by position (no SQL is ever built from
// values), transactions, and the daemon's schema with its migrations.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace truvel::daemon {

// A prepared statement of one Db. Bind by 1-based position, Step, read
// columns by 0-based index; Reset (also done by the next Bind after a
// finished Step sequence through Exec/Query helpers) makes it reusable.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Clears the bindings and the cursor so the statement can run again.
  Stmt& Reset();
  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, std::string_view v);  // as TEXT
  Stmt& BindBlob(int i, std::string_view v);
  Stmt& BindNull(int i);

  // Runs one step: true when a row is ready, false when done.
  Result<bool> Step();
  // Steps to completion (for statements without rows) and resets.
  Error Exec();

  int64_t Int(int col) const;
  std::string Text(int col) const;
  std::string Blob(int col) const;
  bool IsNull(int col) const;

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
};

// One connection. Not thread-safe: its owner serialises the calls.
class Db {
 public:
  // Opens (creating when missing) the database at `path` with the daemon's
  // durability settings: WAL, synchronous=FULL, foreign keys, a busy wait
  // for the other connections of this process. Migrates the schema to the
  // current version when `migrate` is true.
  static Result<std::unique_ptr<Db>> Open(const std::string& path,
                                          bool migrate);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Result<Stmt> Prepare(std::string_view sql);
  // Runs fixed SQL text without parameters (schema, pragmas, BEGIN/COMMIT).
  Error ExecScript(const char* sql);

  Error Begin();  // BEGIN IMMEDIATE: takes the write lock at once
  Error Commit();
  void Rollback();  // best effort

  sqlite3* raw() { return db_; }

  // The schema version this code writes (PRAGMA user_version).
  static constexpr int kSchemaVersion = 1;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  Error migrate();
  sqlite3* db_;
};

// Creates `path` with mode 0600 when missing (and narrows an existing
// one), so the database is never readable by others, not even briefly.
Error CreatePrivateFile(const std::string& path);

// "sqlite: <what>: <sqlite message>".
Error SqliteError(sqlite3* db, std::string_view what);

// Rolls back unless Commit was called.
class Txn {
 public:
  explicit Txn(Db& db) : db_(db) {}
  ~Txn() {
    if (open_) db_.Rollback();
  }
  Error Begin() {
    Error e = db_.Begin();
    open_ = !e;
    return e;
  }
  Error Commit() {
    open_ = false;
    return db_.Commit();
  }

 private:
  Db& db_;
  bool open_ = false;
};

}  // namespace truvel::daemon
