// The turn journal of one seat: an append-only file of JSON lines
// (<state folder>/<seat>.jsonl, see record.h) recording every step of each
// inbox message and every fact about a conversation thread, so that a seat's
// work survives a crash or a restart.
//
// One process at a time has a journal open: Open takes an exclusive lock on
// <seat>.jsonl.lock beside the file and holds it until Close. The lock is on
// a file of its own because the journal itself is replaced by a rename at
// every Open, and a lock on a replaced file guards nothing.
//
// A record counts once Add has returned: the line has reached stable
// storage. The file is compacted only at Open (records older than 48 hours
// go, at most 2000 recent ones stay, thread facts that would be lost are
// kept as "thread" records, at most 1000 of them), and is rewritten then
// atomically.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "journal/record.h"

namespace truvel::journal {

// Limits of the file and of compaction.
inline constexpr size_t kMaxLine = 1 << 20;      // a line with its line feed
inline constexpr size_t kReadBuffer = 64 << 10;  // first size of the buffer
inline constexpr size_t kMaxRecords = 2000;      // recent records kept
inline constexpr size_t kMaxThreads = 1000;      // "thread" records kept
inline constexpr Duration kRetention = std::chrono::hours(48);
inline constexpr Duration kWindow = std::chrono::hours(1);

// A line longer than kMaxLine fails Open ("read <path>: line longer than
// 1 MiB"); Add refuses to write one.
extern const Error ErrLineTooLong;
// The cause of an Add or Close after Close.
extern const Error ErrClosed;
// The cause of an Open while another Journal holds the file, in this
// process or another: "journal <path>: held by another process (pid N)",
// without the pid when the holder has not written it yet.
extern const Error ErrHeld;

class Journal {
 public:
  // Opens the journal of `seat` in `dir`: creates the folder (0700) when
  // missing, takes the journal's lock (failing at once with ErrHeld when
  // another holds it, before anything is read or written), reads and
  // compacts the file, rewrites it atomically (0600) and
  // opens it for appending. Lines that do not decode, or have no msg_id, are
  // dropped, and so is a record that would no longer fit in a line. A line
  // longer than 1 MiB, or any failure to read, rewrite or open, fails. `clock`
  // may be null (the system clock); it must outlive the journal.
  static Result<std::unique_ptr<Journal>> Open(std::string_view dir,
                                               std::string_view seat,
                                               const Clock* clock = nullptr);

  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // Appends `r` (its At set to now when unset) as one line, flushes it to
  // stable storage and only then applies it in memory. An encoding error is
  // returned unchanged; a write or flush failure, an Add after Close, or a
  // record whose line would be longer than Open reads (ErrLineTooLong), as
  // "journal <path>: <cause>", with the in-memory state left as it was.
  Error Add(Record r);

  // The latest record of `msg_id`, if any.
  std::optional<Record> Last(std::string_view msg_id) const;
  // The thread's latest non-empty resume id; "" for none or an empty id.
  std::string ResumeID(std::string_view thread) const;
  // The thread's latest archive cursor; none for an empty thread id.
  std::optional<Archive> ArchiveOf(std::string_view thread) const;
  // How many turns started in the last hour (strictly after now - 1h), and
  // when the oldest of them leaves the window; (0, now) when none.
  std::pair<int, Time> TurnsInWindow();
  // The records whose msg_id's latest state is "started" or "running".
  std::vector<Record> Orphans() const;
  // Records that `thread` resumes agent session `resume` and, when
  // `archive` is not empty, continues archive session `archive` at turn
  // `archive_seq`. A cursor never moves backwards within the same archive
  // session, not even past a record added by another thread meanwhile; an
  // empty `resume` leaves the thread's resume id as it was.
  Error Bind(std::string_view thread, std::string_view resume,
             std::string_view archive, int64_t archive_seq);
  // Closes the file, releases the lock and returns the close's error.
  // Nothing but the readers above may be used afterwards (an Add fails).
  Error Close();

  const std::string& path() const { return path_; }

 private:
  Journal(std::string path, const Clock* clock);

  // Takes the lock of the journal at `path`.
  static Result<UniqueFd> lock(const std::string& path);

  static Result<std::vector<Record>> read(const std::string& path);
  static std::vector<Record> compact(const std::vector<Record>& records,
                                     Time now);
  // Replaces the file with `lines` (each without its line feed).
  static Error writeAll(const std::string& path,
                        const std::vector<std::string>& lines);
  // Need mu_ held (or no other user yet).
  Error addLocked(Record r);
  void apply(const Record& r);

  const std::string path_;
  const Clock* const now_;

  mutable std::mutex mu_;
  // The lock file's descriptor: the lock lasts as long as it is open. Not
  // inherited by workers (close-on-exec), so none can outlive us holding it.
  // Declared before fd_, so that the journal is closed first.
  UniqueFd lock_;
  UniqueFd fd_;  // open for appending; empty once closed
  // Bytes of the file known good: where a failed append is cut back to, so
  // a torn line never glues itself to the next one; -1 when unknown.
  int64_t size_ = 0;
  // Set when a failed append may have left a partial line that could not be
  // cut away: the next line then starts on a line of its own.
  bool torn_ = false;
  std::map<std::string, Record, std::less<>> last_;
  std::deque<Time> runs_;
  std::map<std::string, std::string, std::less<>> res_;
  std::map<std::string, Archive, std::less<>> arch_;
  std::map<std::string, Record, std::less<>> open_;
};

}  // namespace truvel::journal
