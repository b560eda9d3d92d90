#include "journal/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/context.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/io.h"

namespace truvel::journal {

const Error ErrLineTooLong = Error::New("line longer than 1 MiB");
const Error ErrClosed = Error::New("file already closed");
const Error ErrHeld = Error::New("held by another process");

namespace {

// Writes all of `data` to the regular file `fd` with base's write loop,
// naming the file in the error as "write <name>: ...".
Error writeFile(int fd, std::string_view data, const std::string& name) {
  if (Error e = WriteAll(Context::Background(), fd, data)) {
    return PathError("write", name, ErrnoOf(e));
  }
  return {};
}

// Makes the entries of folder `dir` durable. A folder that may be written
// but not read cannot be opened to sync it, and some file systems cannot
// sync a folder at all (EINVAL): there is nothing more to be had from them,
// and no reason to refuse the journal.
Error syncDir(const std::string& dir) {
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) {
    if (errno == EACCES) return {};
    return PathError("open", dir, errno);
  }
  UniqueFd fd(d);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) {
    return PathError("sync", dir, errno);
  }
  return {};
}

// The folders of `dir` (itself first, then its parents) that do not exist
// yet, so that once created their parents can be synced.
std::vector<std::string> missingFolders(std::string_view dir) {
  std::vector<std::string> out;
  for (std::string d = Clean(dir);;) {
    struct stat st;
    if (::stat(d.c_str(), &st) == 0 || errno != ENOENT) break;
    out.push_back(d);
    std::string parent = Dir(d);
    if (parent == d) break;
    d = std::move(parent);
  }
  return out;
}

// The facts compaction keeps about one thread.
struct Facts {
  std::string resume;
  std::string archive;
  int64_t archive_seq = 0;
  Time latest;
};

}  // namespace

Journal::Journal(std::string path, const Clock* clock)
    : path_(std::move(path)), now_(clock) {}

Journal::~Journal() = default;

Result<std::unique_ptr<Journal>> Journal::Open(std::string_view dir,
                                               std::string_view seat,
                                               const Clock* clock) {
  if (clock == nullptr) clock = &SystemClock();
  // A folder made here, and the journal in it, would be lost in a crash
  // until its entry in its parent is on disk.
  const std::vector<std::string> made = missingFolders(dir);
  if (Error err = MkdirAll(dir, 0700)) return Fail(err);
  for (const std::string& d : made) {
    if (Error err = syncDir(Dir(d))) return Fail(err);
  }
  std::string path = Join({dir, std::string(seat) + ".jsonl"});
  // Before the file is read: a second writer must not even rewrite it.
  auto held = lock(path);
  if (!held) return Fail(held.error());

  auto records = read(path);
  if (!records) return Fail(records.error());
  std::vector<Record> kept = compact(*records, clock->Now());
  // Every line written must read back at the next open, but a record can
  // come out longer than the line it came from (escapes, replaced bytes,
  // fields that were missing), and a "thread" record joins the facts of
  // several lines. One that would not fit in a line is left out, of the
  // file and of memory alike, as if it had not decoded.
  std::vector<std::string> lines;
  std::vector<const Record*> written;
  lines.reserve(kept.size());
  written.reserve(kept.size());
  for (const Record& r : kept) {
    auto line = EncodeRecord(r);
    if (!line || line->size() >= kMaxLine) continue;
    lines.push_back(std::move(*line));
    written.push_back(&r);
  }
  if (Error err = writeAll(path, lines)) return Fail(err);

  std::unique_ptr<Journal> j(new Journal(path, clock));
  j->lock_ = std::move(*held);
  for (const Record* r : written) j->apply(*r);

  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return Fail(PathError("stat", path, code));
  }
  j->fd_.reset(fd);
  j->size_ = st.st_size;
  return j;
}

Result<UniqueFd> Journal::lock(const std::string& path) {
  // Never removed: a holder's lock would go with the name, and a newcomer
  // would lock a fresh file beside it.
  const std::string name = path + ".lock";
  int raw =
      ::open(name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  if (raw < 0) return Fail(PathError("open", name, errno));
  UniqueFd fd(raw);
  // flock, not fcntl: its lock belongs to this open file, so that no other
  // descriptor this process has on the file can drop it by closing.
  int rc;
  while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return Fail(PathError("lock", name, errno));
    // The holder writes its pid once it has the lock; until then (or when
    // it could not) it stays unnamed.
    char buf[32];
    ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
    int64_t pid = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; i++) {
      pid = pid * 10 + (buf[i] - '0');
      if (pid > (int64_t(1) << 31)) break;
    }
    if (pid > 0 && pid < (int64_t(1) << 31)) {
      return Fail(Errorf("journal %s: %w (pid %d)", path, ErrHeld, pid));
    }
    return Fail(Errorf("journal %s: %w", path, ErrHeld));
  }
  // Only to name the holder to whoever is refused: the lock alone decides,
  // so a pid that cannot be written leaves the file empty and costs nothing.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) {
    (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  }
  return fd;
}

Result<std::vector<Record>> Journal::read(const std::string& path) {
  std::vector<Record> out;
  // Non-blocking, so that a pipe in the file's place cannot hang the open.
  int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return out;
    return Fail(PathError("open", path, errno));
  }
  UniqueFd fd(raw);

  auto take = [&out](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto r = DecodeRecord(line);
    // Lines that do not decode are what a torn or foreign write leaves;
    // they carry nothing we could act on, so they go without a word.
    if (r && !r->MsgID.empty()) out.push_back(std::move(*r));
  };

  // A line, line feed included, must fit in kMaxLine bytes: the buffer
  // starts small and doubles up to that size.
  std::string buf(kReadBuffer, '\0');
  size_t start = 0, end = 0;
  bool eof = false;
  for (;;) {
    while (start < end) {
      const void* nl = std::memchr(buf.data() + start, '\n', end - start);
      if (nl == nullptr) break;
      size_t at = size_t(static_cast<const char*>(nl) - buf.data());
      take(std::string_view(buf).substr(start, at - start));
      start = at + 1;
    }
    if (eof) {
      if (start < end) take(std::string_view(buf).substr(start, end - start));
      return out;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) {
      if (buf.size() >= kMaxLine) {
        return Fail(Errorf("read %s: %w", path, ErrLineTooLong));
      }
      buf.resize(std::min(buf.size() * 2, kMaxLine));
    }
    ssize_t n = ::read(fd.get(), buf.data() + end, buf.size() - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) {
      eof = true;
    } else {
      end += size_t(n);
    }
  }
}

std::vector<Record> Journal::compact(const std::vector<Record>& records,
                                     Time now) {
  const Time cutoff = now - kRetention;

  std::vector<const Record*> recent;
  for (const Record& r : records) {
    if (r.At > cutoff && r.State != kThread) recent.push_back(&r);
  }
  if (recent.size() > kMaxRecords) {
    recent.erase(recent.begin(), recent.end() - kMaxRecords);
  }

  // Facts over everything (old records and earlier "thread" records
  // included), in file order, remembering first appearance for a stable
  // order among equal times.
  std::map<std::string, Facts, std::less<>> all;
  std::vector<std::string> order;
  for (const Record& r : records) {
    if (r.ThreadID.empty()) continue;
    auto [it, created] = all.try_emplace(r.ThreadID);
    Facts& f = it->second;
    if (created) {
      order.push_back(r.ThreadID);
      f.latest = r.At;
    }
    if (!r.ResumeID.empty()) f.resume = r.ResumeID;
    if (!r.ArchiveID.empty()) {
      f.archive = r.ArchiveID;
      f.archive_seq = r.ArchiveSeq;
    }
    if (r.At > f.latest) f.latest = r.At;
  }
  // The same over the records that stay: a thread whose facts they already
  // carry needs no "thread" record.
  std::map<std::string, Facts, std::less<>> kept;
  for (const Record* r : recent) {
    if (r->ThreadID.empty()) continue;
    Facts& f = kept[r->ThreadID];
    if (!r->ResumeID.empty()) f.resume = r->ResumeID;
    if (!r->ArchiveID.empty()) {
      f.archive = r->ArchiveID;
      f.archive_seq = r->ArchiveSeq;
    }
  }

  std::vector<Record> threads;
  // Threads whose thread record must come after the surviving records: one
  // of those sets a fact that a later line (one without a time, or older
  // than the cut-off) changed again. Put first, the record would be undone
  // by the replay, and the next open would read another state.
  std::set<std::string, std::less<>> last;
  for (const std::string& id : order) {
    const Facts& f = all.find(id)->second;
    if (f.resume.empty() && f.archive.empty()) continue;
    auto k = kept.find(id);
    if (k != kept.end() && k->second.resume == f.resume &&
        k->second.archive == f.archive &&
        k->second.archive_seq == f.archive_seq) {
      continue;
    }
    if (k != kept.end() &&
        ((!k->second.resume.empty() && k->second.resume != f.resume) ||
         (!k->second.archive.empty() &&
          (k->second.archive != f.archive ||
           k->second.archive_seq != f.archive_seq)))) {
      last.insert(id);
    }
    Record t;
    t.MsgID = "thread." + id;
    t.State = std::string(kThread);
    t.At = f.latest;
    t.ThreadID = id;
    t.ResumeID = f.resume;
    t.ArchiveID = f.archive;
    t.ArchiveSeq = f.archive_seq;
    threads.push_back(std::move(t));
  }
  // Equal times in thread id order, so that the order (and the cut at
  // kMaxThreads) comes out the same at every open.
  std::sort(threads.begin(), threads.end(),
            [](const Record& a, const Record& b) {
              return a.At != b.At ? a.At < b.At : a.ThreadID < b.ThreadID;
            });
  if (threads.size() > kMaxThreads) {
    threads.erase(threads.begin(), threads.end() - kMaxThreads);
  }

  std::vector<Record> out;
  out.reserve(threads.size() + recent.size());
  for (Record& t : threads) {
    if (!last.contains(t.ThreadID)) out.push_back(std::move(t));
  }
  for (const Record* r : recent) out.push_back(*r);
  for (Record& t : threads) {
    if (last.contains(t.ThreadID)) out.push_back(std::move(t));
  }
  return out;
}

Error Journal::writeAll(const std::string& path,
                        const std::vector<std::string>& lines) {
  const std::string dir = Dir(path);
  std::string name = Join({dir, ".journal-XXXXXX"});
  int raw = ::mkostemp(name.data(), O_CLOEXEC);
  if (raw < 0) return PathError("createtemp", Join({dir, ".journal-*"}), errno);
  UniqueFd fd(raw);

  // Until the rename, failing leaves the old journal as it was and takes
  // the temporary file away.
  auto failed = [&name](Error err) {
    ::unlink(name.c_str());
    return err;
  };

  constexpr size_t kBuffer = 4096;
  std::string buf;
  buf.reserve(kBuffer * 2);
  for (const std::string& line : lines) {
    buf += line;
    buf += '\n';
    if (buf.size() >= kBuffer) {
      if (Error err = writeFile(fd.get(), buf, name)) return failed(err);
      buf.clear();
    }
  }
  if (!buf.empty()) {
    if (Error err = writeFile(fd.get(), buf, name)) return failed(err);
  }
  if (::fchmod(fd.get(), 0600) != 0) {
    return failed(PathError("chmod", name, errno));
  }
  if (::fsync(fd.get()) != 0) return failed(PathError("sync", name, errno));
  if (::close(fd.release()) != 0) {
    return failed(PathError("close", name, errno));
  }
  if (Error err = Rename(name, path)) return failed(err);

  // The rename itself is only durable once the folder is.
  return syncDir(dir);
}

void Journal::apply(const Record& r) {
  last_.insert_or_assign(r.MsgID, r);
  if (r.State == kRunning) {
    open_.insert_or_assign(r.MsgID, r);
  } else if (r.State == kStarted) {
    runs_.push_back(r.At);
    open_.insert_or_assign(r.MsgID, r);
  } else {
    if (auto it = open_.find(r.MsgID); it != open_.end()) open_.erase(it);
  }
  if (!r.ThreadID.empty() && !r.ResumeID.empty()) {
    res_.insert_or_assign(r.ThreadID, r.ResumeID);
  }
  if (!r.ThreadID.empty() && !r.ArchiveID.empty()) {
    arch_.insert_or_assign(r.ThreadID, Archive{r.ArchiveID, r.ArchiveSeq});
  }
}

Error Journal::Add(Record r) {
  std::lock_guard<std::mutex> lock(mu_);
  return addLocked(std::move(r));
}

Error Journal::addLocked(Record r) {
  if (r.At == Time{}) r.At = now_->Now();
  auto encoded = EncodeRecord(r);
  if (!encoded) return encoded.error();
  // A line that Open could not read back would keep the journal from ever
  // opening again.
  if (encoded->size() >= kMaxLine) {
    return Errorf("journal %s: record of %d bytes: %w", path_,
                  encoded->size() + 1, ErrLineTooLong);
  }
  if (!fd_) {
    return Errorf("journal %s: %w", path_,
                  Errorf("write %s: %w", path_, ErrClosed));
  }
  std::string line;
  line.reserve(encoded->size() + 2);
  // A partial line left by an earlier failure must not swallow this one.
  if (torn_) line += '\n';
  line += *encoded;
  line += '\n';

  Error err = writeFile(fd_.get(), line, path_);
  if (err.ok() && ::fdatasync(fd_.get()) != 0) {
    // Appending changes only the data and the size, and fdatasync flushes
    // both (the size is needed to read the data back); the inode times
    // fsync would add are not worth a second journal commit per line.
    err = PathError("sync", path_, errno);
  }
  if (err) {
    // What reached the file (any part of the line may have) did not
    // count: cut it away so that memory and file agree, or else make sure
    // the next line starts afresh (also when the cut itself may not last).
    torn_ = size_ < 0 || ::ftruncate(fd_.get(), size_) != 0 ||
            ::fdatasync(fd_.get()) != 0;
    return Errorf("journal %s: %w", path_, err);
  }
  if (torn_ || size_ < 0) {
    // After a partial line the good size is only known from the file; when
    // even that fails, nothing may be cut any more.
    struct stat st;
    size_ = ::fstat(fd_.get(), &st) == 0 ? int64_t(st.st_size) : -1;
    torn_ = false;
  } else {
    size_ += int64_t(line.size());
  }
  apply(r);
  return {};
}

std::optional<Record> Journal::Last(std::string_view msg_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = last_.find(msg_id);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

std::string Journal::ResumeID(std::string_view thread) const {
  if (thread.empty()) return "";
  std::lock_guard<std::mutex> lock(mu_);
  auto it = res_.find(thread);
  return it == res_.end() ? "" : it->second;
}

std::optional<Archive> Journal::ArchiveOf(std::string_view thread) const {
  if (thread.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = arch_.find(thread);
  if (it == arch_.end()) return std::nullopt;
  return it->second;
}

std::pair<int, Time> Journal::TurnsInWindow() {
  std::lock_guard<std::mutex> lock(mu_);
  const Time now = now_->Now();
  const Time start = now - kWindow;
  // A turn time in the future (the wall clock stepped back) counts as now,
  // once for good, so that it still leaves the window within the hour. The
  // times stay in order: clamping keeps them sorted.
  for (Time& t : runs_) t = std::min(t, now);
  while (!runs_.empty() && runs_.front() <= start) runs_.pop_front();
  if (runs_.empty()) return {0, now};
  return {int(runs_.size()), runs_.front() + kWindow};
}

std::vector<Record> Journal::Orphans() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Record> out;
  out.reserve(open_.size());
  for (const auto& [id, r] : open_) out.push_back(r);
  return out;
}

Error Journal::Bind(std::string_view thread, std::string_view resume,
                    std::string_view archive, int64_t archive_seq) {
  const Time now = now_->Now();
  Record r;
  r.MsgID = "bind." + std::to_string(UnixNano(now));
  r.State = std::string(kBound);
  r.At = now;
  r.ThreadID = std::string(thread);
  r.ResumeID = std::string(resume);
  // The cursor is read and the binding written under one hold of the lock:
  // an "archived" record added in between would otherwise be undone by a
  // binding carrying the number from before it.
  std::lock_guard<std::mutex> lock(mu_);
  if (!archive.empty()) {
    r.ArchiveID = std::string(archive);
    r.ArchiveSeq = archive_seq;
    auto cur = thread.empty() ? arch_.end() : arch_.find(thread);
    if (cur != arch_.end() && cur->second.ID == archive &&
        archive_seq < cur->second.Next) {
      r.ArchiveSeq = cur->second.Next;
    }
  }
  return addLocked(std::move(r));
}

Error Journal::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fd_) return Errorf("close %s: %w", path_, ErrClosed);
  int rc = ::close(fd_.release());
  int code = errno;
  // Only once the file is closed: nothing of ours writes it after this.
  lock_.reset();
  if (rc != 0) return PathError("close", path_, code);
  return {};
}

}  // namespace truvel::journal
