/*
 * Drives the journal through its public calls on real files in a fresh temporary folder, and
 * checks both what the readers answer and what the file holds. Most tests follow one path: seed a
 * file or add records, open it, compare, then often close and reopen, because the state a journal
 * rebuilds from disk has to match the one it had in memory. Time comes from a clock the tests set,
 * so ages around the 48 hour and one hour limits are exact. Failures are provoked with real system
 * means: a pipe, folder modes and a file size limit. A journal must be closed or destroyed before
 * its file is opened again, since the lock is refused even within one process.
 */
#include "journal/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"

namespace truvel::journal {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A fixed instant in whole seconds. Record ages are written relative to it, so a record at kNow -
// hours(48) sits exactly on the cut-off and not merely near it.
const Time kNow = FromUnix(1'800'000'000);

// Gives each test its own root folder, a clock standing at kNow, and helpers that write and read
// the journal file behind the journal's back. A test that changes dir_ must change path_ with it:
// open() goes by dir_, while seed() and fileLines() go by path_.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "journal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Taken only after mkdtemp, which replaces the X's in place. The state folder below it is
    // deliberately not created, so that Open has to make it.
    root_ = tmpl;
    dir_ = root_ + "/state";
    path_ = dir_ + "/ops.jsonl";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Returns null after recording the failure, because a fatal assertion cannot be used in a
  // function that returns a value. Callers therefore check the pointer before they use it.
  std::unique_ptr<Journal> open() {
    auto j = Journal::Open(dir_, "ops", &clock_);
    EXPECT_TRUE(j) << j.error().message();
    return j ? std::move(*j) : nullptr;
  }

  // Puts these lines in the journal file, as a previous run left them.
  void seed(const std::vector<std::string>& lines) {
    // Seeding comes before the first Open, so the folder may not exist yet. The file is truncated,
    // so a second seed in one test replaces the first.
    std::filesystem::create_directories(dir_);
    std::ofstream out(path_, std::ios::trunc);
    for (const auto& l : lines) out << l << "\n";
  }
  void seed(const std::vector<Record>& records) {
    std::vector<std::string> lines;
    for (const Record& r : records) lines.push_back(line(r));
    seed(lines);
  }
  // Uses the journal's own encoder, so that comparing these strings with the file's lines checks
  // the file byte for byte.
  static std::string line(const Record& r) {
    auto l = EncodeRecord(r);
    EXPECT_TRUE(l);
    return l ? *l : "";
  }

  // Reads the file afresh on each call, even while a journal has it open. A missing file gives no
  // lines, just as an empty one does.
  std::vector<std::string> fileLines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::vector<Record> fileRecords() const {
    std::vector<Record> out;
    for (const auto& l : fileLines()) {
      auto r = DecodeRecord(l);
      EXPECT_TRUE(r) << "unreadable line: " << l;
      if (r) out.push_back(*r);
    }
    return out;
  }

  // A member rather than a local of the test, so that it outlives each journal opened on it, as
  // Open requires.
  FakeClock clock_{kNow};
  std::string root_, dir_, path_;
};

TEST_F(JournalTest, MissingJournalStartsEmpty) {
  // Three folders deep with none of them there, so Open has to create the parents too and sync
  // each new entry.
  dir_ = root_ + "/a/b/state";
  path_ = dir_ + "/ops.jsonl";
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->path(), path_);

  auto d = Stat(dir_);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->IsDir());
  EXPECT_EQ(d->perm, 0700u);
  auto f = Stat(path_);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->IsRegular());
  EXPECT_EQ(f->perm, 0600u);
  // Open writes the file even when there is nothing to keep: an empty list of lines still goes
  // through the temporary file and the rename.
  EXPECT_EQ(f->size, 0);

  EXPECT_FALSE(j->Last("m"));
  // With no turn counted, the second value is the clock's time and not the end of a window.
  EXPECT_EQ(j->TurnsInWindow(), std::make_pair(0, kNow));
  EXPECT_TRUE(j->Orphans().empty());
  EXPECT_EQ(j->ResumeID("t"), "");
  EXPECT_FALSE(j->ArchiveOf("t"));
  EXPECT_TRUE(j->Close().ok());
}

TEST_F(JournalTest, AddAppendsOneLineAndApplies) {
  auto j = open();
  ASSERT_TRUE(j);
  Record started{.Seq = 7,
                 .MsgID = "inbox.7",
                 .State = "started",
                 .Marker = "ops/7",
                 .ThreadID = "t"};
  ASSERT_TRUE(j->Add(started).ok());
  // Moved on after the first Add, so a time filled in at any later point than that call would
  // differ from kNow.
  clock_.Advance(seconds(2));
  Record done{.Seq = 7,
              .MsgID = "inbox.7",
              .State = "finished",
              .At = kNow + hours(5),
              .ThreadID = "t",
              .ResumeID = "r1",
              .Kind = "done",
              .Result = R"({"text":"hi"})"};
  ASSERT_TRUE(j->Add(done).ok());

  started.At = kNow;  // unset times are the clock's
  EXPECT_EQ(fileLines(), (std::vector<std::string>{line(started), line(done)}));
  EXPECT_EQ(j->Last("inbox.7"), done);
  EXPECT_EQ(j->ResumeID("t"), "r1");
  EXPECT_TRUE(j->Orphans().empty());
  // Only the "started" record adds a turn. Finishing it removes the orphan but does not take the
  // turn out of the count.
  EXPECT_EQ(j->TurnsInWindow().first, 1);
}

TEST_F(JournalTest, EncodingErrorIsReturnedAndNothingWritten) {
  auto j = open();
  ASSERT_TRUE(j);
  // The result is not valid JSON, so encoding fails before the file is touched. That error comes
  // back without the "journal <path>" prefix, which is what the search for "journal" below checks.
  Error err = j->Add({.MsgID = "m", .State = "finished", .Result = "{oops"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("journal"), std::string::npos) << err.message();
  EXPECT_TRUE(fileLines().empty());
  EXPECT_FALSE(j->Last("m"));
}

TEST_F(JournalTest, UnreadableLinesAreDroppedAndRewrittenAway) {
  Record a{.Seq = 1, .MsgID = "a", .State = "acked", .At = kNow - hours(1)};
  Record b{.Seq = 2,
           .MsgID = "b",
           .State = "started",
           .At = kNow - seconds(5),
           .ThreadID = "t"};
  seed(std::vector<std::string>{
      line(a), "{not json", R"({"seq":3,"msg_id":"","state":"acked"})",
      R"({"seq":4,"state":"acked"})",
      R"({"seq":"5","msg_id":"c","state":"acked"})", "", "   ",
      R"({"seq":6,"msg_id":"d","state":"started","at":"whenever"})", line(b),
      R"({"seq":9,"msg_id":"torn","sta)",  // a crash mid-line, no line feed
  });
  auto j = open();
  ASSERT_TRUE(j);
  // Open rewrites the file from the records it kept, so the bad lines vanish from disk as well as
  // from memory. Record b names a thread but carries no resume or archive id, so no "thread"
  // record appears for it.
  EXPECT_EQ(fileLines(), (std::vector<std::string>{line(a), line(b)}));
  EXPECT_EQ(j->Last("a"), a);
  EXPECT_EQ(j->Last("b"), b);
  EXPECT_FALSE(j->Last("c"));
  EXPECT_FALSE(j->Last(""));
  // No temporary file is left behind by the rewrite.
  auto names = ListDir(dir_);
  ASSERT_TRUE(names);
  // The lock file stays by design: removing it would let a newcomer lock a fresh file while
  // someone still holds the old one.
  EXPECT_EQ(*names, (std::vector<std::string>{"ops.jsonl", "ops.jsonl.lock"}));
}

TEST_F(JournalTest, OldRecordsGoButTheirThreadFactsStay) {
  // One hour past the 48 hour retention, so records with this time can survive only through the
  // facts of their thread.
  const Time old = kNow - hours(49);
  seed(std::vector<Record>{
      // t1: resume id set long ago, only mentioned recently.
      {.Seq = 1,
       .MsgID = "m1",
       .State = "finished",
       .At = old,
       .ThreadID = "t1",
       .ResumeID = "r1",
       .Kind = "done",
       .Result = "{}"},
      // t2: an archive cursor set long ago, never mentioned again.
      {.MsgID = "archive.t2",
       .State = "archived",
       .At = old + seconds(1),
       .ThreadID = "t2",
       .ArchiveID = "a2",
       .ArchiveSeq = 4},
      // t3: resume id set long ago and changed recently: the recent record
      // carries the facts, no thread record is needed.
      {.Seq = 3,
       .MsgID = "m3",
       .State = "finished",
       .At = old,
       .ThreadID = "t3",
       .ResumeID = "old3"},
      // Exactly at the cut-off: dropped.
      {.Seq = 4, .MsgID = "m4", .State = "acked", .At = kNow - hours(48)},
      // t5: a thread record of an earlier compaction, still the only source.
      {.MsgID = "thread.t5",
       .State = "thread",
       .At = kNow - hours(2),
       .ThreadID = "t5",
       .ResumeID = "r5"},
      // t6: only a thread id, no facts worth keeping.
      {.Seq = 6, .MsgID = "m6", .State = "failed", .At = old, .ThreadID = "t6"},
      {.Seq = 1,
       .MsgID = "m1",
       .State = "published",
       .At = kNow - hours(1),
       .ThreadID = "t1",
       .Kind = "done"},
      {.Seq = 3,
       .MsgID = "m3",
       .State = "finished",
       .At = kNow - hours(3),
       .ThreadID = "t3",
       .ResumeID = "new3"},
  });
  auto j = open();
  ASSERT_TRUE(j);

  // Thread records come first, ordered by time: t2 from 49 hours ago, t5 from 2 hours ago, t1 from
  // 1 hour ago. The surviving records follow in file order, which is why m1 stands before m3
  // although m3 is older. The record of t1 joins two lines: its resume id is from the old one, its
  // time from the recent one.
  const std::vector<Record> want = {
      {.MsgID = "thread.t2",
       .State = "thread",
       .At = old + seconds(1),
       .ThreadID = "t2",
       .ArchiveID = "a2",
       .ArchiveSeq = 4},
      {.MsgID = "thread.t5",
       .State = "thread",
       .At = kNow - hours(2),
       .ThreadID = "t5",
       .ResumeID = "r5"},
      {.MsgID = "thread.t1",
       .State = "thread",
       .At = kNow - hours(1),
       .ThreadID = "t1",
       .ResumeID = "r1"},
      {.Seq = 1,
       .MsgID = "m1",
       .State = "published",
       .At = kNow - hours(1),
       .ThreadID = "t1",
       .Kind = "done"},
      {.Seq = 3,
       .MsgID = "m3",
       .State = "finished",
       .At = kNow - hours(3),
       .ThreadID = "t3",
       .ResumeID = "new3"},
  };
  EXPECT_EQ(fileRecords(), want);
  EXPECT_EQ(j->ResumeID("t1"), "r1");
  EXPECT_EQ(j->ArchiveOf("t2"), (Archive{"a2", 4}));
  EXPECT_EQ(j->ResumeID("t3"), "new3");
  EXPECT_EQ(j->ResumeID("t5"), "r5");
  EXPECT_FALSE(j->Last("m4"));
  EXPECT_FALSE(j->Last("m6"));
  EXPECT_EQ(j->Last("m1")->State, "published");
  // Needed before the next open(): the assignment evaluates open() while the old journal still
  // exists, and a lock still held there would make it fail with ErrHeld.
  ASSERT_TRUE(j->Close().ok());

  // Compacting again changes nothing: thread records are derived afresh,
  // not kept as records of their own.
  const auto before = fileLines();
  j = open();
  ASSERT_TRUE(j);
  EXPECT_EQ(fileLines(), before);
}

// When file order and time order differ, a thread's facts are those of
// its last line in the file, and what Open rewrote reopens to the same
// state and the same file.
TEST_F(JournalTest, ThreadFactsFollowFileOrderAcrossOpens) {
  struct Case {
    std::string name;
    Time now;
    std::vector<std::string> lines;
  };
  // In both cases the line that survives says "r1" while a later line, too old or without a time,
  // says "r". The thread record must then be written after the survivor; placed first, it would be
  // overridden during replay and ResumeID would answer "r1".
  const std::vector<Case> cases = {
      {"a line without a time after a recent one",
       FromUnix(1717243200),  // 2024-06-01T12:00:00Z
       {R"({"":1,"msg_id":"sta","at":"2024-05-31T23:00:00Z","thread_id":"t1","resume_id":"r1"})",
        R"({"se":0,"msg_id":"ea00Z","thread_id":"t1","resume_id":"r"})"}},
      {"an old line after a recent one",
       kNow,
       {line({.MsgID = "m1",
              .State = "finished",
              .At = kNow - hours(1),
              .ThreadID = "t1",
              .ResumeID = "r1",
              .ArchiveID = "a1",
              .ArchiveSeq = 3}),
        line({.MsgID = "m0",
              .State = "finished",
              .At = kNow - hours(50),
              .ThreadID = "t1",
              .ResumeID = "r"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case has fixed dates in its text: its first line is 13 hours before this time and
    // so counts as recent. With kNow it would be past the cut-off, and the ordering would not be
    // tested.
    clock_.Set(c.now);
    seed(c.lines);
    std::vector<std::vector<std::string>> files;
    // The first round compacts the seeded lines, and the next two each compact what the round
    // before wrote. Equal files show that compaction has settled after one pass.
    for (int round = 0; round < 3; round++) {
      auto j = open();
      ASSERT_TRUE(j);
      EXPECT_EQ(j->ResumeID("t1"), "r");
      auto thread = j->Last("thread.t1");
      ASSERT_TRUE(thread);
      EXPECT_EQ(thread->ResumeID, "r");
      ASSERT_TRUE(j->Close().ok());
      files.push_back(fileLines());
    }
    EXPECT_EQ(files[1], files[0]);
    EXPECT_EQ(files[2], files[0]);
  }
}

TEST_F(JournalTest, CompactionKeepsTheNewestRecordsAndThreads) {
  std::vector<Record> records;
  // 1200 threads, each known only from one old record, older first.
  for (int i = 0; i < 1200; i++) {
    records.push_back({.MsgID = "old" + std::to_string(i),
                       .State = "local",
                       .At = kNow - hours(100) + seconds(i),
                       .ThreadID = "t" + std::to_string(i),
                       .ResumeID = "r" + std::to_string(i)});
  }
  // All within the 48 hours, so only the limit of 2000 can drop any. They name no thread and so
  // add nothing to the thread records.
  for (int i = 0; i < 2500; i++) {
    records.push_back({.Seq = uint64_t(i),
                       .MsgID = "m" + std::to_string(i),
                       .State = "acked",
                       .At = kNow - hours(10) + seconds(i)});
  }
  seed(records);
  auto j = open();
  ASSERT_TRUE(j);
  auto got = fileRecords();
  // 1000 thread records and 2000 recent ones. Of 1200 threads the 200 oldest go, leaving t200 to
  // t1199 at places 0 to 999; of 2500 recent records the first 500 in the file go, so place 1000
  // holds m500.
  ASSERT_EQ(got.size(), 3000u);
  EXPECT_EQ(got.front().MsgID, "thread.t200");
  EXPECT_EQ(got[999].MsgID, "thread.t1199");
  EXPECT_EQ(got[1000].MsgID, "m500");
  EXPECT_EQ(got.back().MsgID, "m2499");
  EXPECT_FALSE(j->Last("m499"));
  EXPECT_TRUE(j->Last("m500"));
  // The old line of t199 is past the retention and its thread record fell to the limit, so nothing
  // is left that knows its resume id.
  EXPECT_EQ(j->ResumeID("t199"), "");
  EXPECT_EQ(j->ResumeID("t200"), "r200");
}

TEST_F(JournalTest, TurnsInWindowCountsTheLastHourOnly) {
  seed(std::vector<Record>{
      {.Seq = 1, .MsgID = "m1", .State = "started", .At = kNow - hours(1)},
      {.Seq = 1, .MsgID = "m1", .State = "failed", .At = kNow - hours(1)},
      {.Seq = 2,
       .MsgID = "m2",
       .State = "started",
       .At = kNow - hours(1) + seconds(1)},
      {.Seq = 2,
       .MsgID = "m2",
       .State = "finished",
       .At = kNow - hours(1) + seconds(2)},
      // Other states never count.
      {.Seq = 3, .MsgID = "m3", .State = "running", .At = kNow - seconds(1)},
      {.MsgID = "local-1-1", .State = "local", .At = kNow - seconds(1)},
  });
  auto j = open();
  ASSERT_TRUE(j);
  // The turn of m1 started exactly one hour ago and is already out, since the window is open at
  // its start. The turn of m2 started one second later, so it leaves at kNow - 1h + 1s + 1h, which
  // is kNow + 1s.
  EXPECT_EQ(j->TurnsInWindow(), std::make_pair(1, kNow + seconds(1)));

  ASSERT_TRUE(j->Add({.Seq = 4, .MsgID = "m4", .State = "started"}).ok());
  EXPECT_EQ(j->TurnsInWindow(), std::make_pair(2, kNow + seconds(1)));

  // One second on, the start of the window reaches m2 exactly and drops it. Only m4 remains,
  // started at kNow and so leaving at kNow + 1h.
  clock_.Advance(seconds(1));
  EXPECT_EQ(j->TurnsInWindow(), std::make_pair(1, kNow + hours(1)));
  // Now one second past the moment m4 leaves. The window is empty, and the time returned is the
  // clock's own.
  clock_.Advance(hours(1));
  EXPECT_EQ(j->TurnsInWindow(),
            std::make_pair(0, kNow + hours(1) + seconds(1)));
}

TEST_F(JournalTest, OrphansAreTheOpenTurnsAfterAReopen) {
  {
    auto j = open();
    ASSERT_TRUE(j);
    // Covers the ways a turn can stand: started only (m1), started then running (m2), ended from
    // either state (m3, m4), and running without a "started" record before it (local-1-1).
    const Record steps[] = {
        {.Seq = 1, .MsgID = "m1", .State = "started", .Marker = "ops/1"},
        {.Seq = 2, .MsgID = "m2", .State = "started", .Marker = "ops/2"},
        {.Seq = 2,
         .MsgID = "m2",
         .State = "running",
         .PGID = 4242,
         .Marker = "ops/2"},
        {.Seq = 3, .MsgID = "m3", .State = "started"},
        {.Seq = 3, .MsgID = "m3", .State = "failed"},
        {.Seq = 4, .MsgID = "m4", .State = "running", .PGID = 9},
        {.Seq = 4, .MsgID = "m4", .State = "finished", .Kind = "done"},
        {.MsgID = "local-1-1", .State = "running", .PGID = 11},
    };
    for (const Record& r : steps) ASSERT_TRUE(j->Add(r).ok());
    ASSERT_TRUE(j->Close().ok());
  }
  auto j = open();
  ASSERT_TRUE(j);
  auto orphans = j->Orphans();
  // The declaration of Orphans promises no order, so the test sorts the records itself before
  // comparing them by place.
  std::sort(orphans.begin(), orphans.end(),
            [](const Record& a, const Record& b) { return a.MsgID < b.MsgID; });
  ASSERT_EQ(orphans.size(), 3u);
  EXPECT_EQ(orphans[0].MsgID, "local-1-1");
  EXPECT_EQ(orphans[1].MsgID, "m1");
  EXPECT_EQ(orphans[1].State, "started");
  EXPECT_EQ(orphans[1].Marker, "ops/1");
  EXPECT_EQ(orphans[2].MsgID, "m2");
  EXPECT_EQ(orphans[2].State, "running");
  // The process group is only in the "running" record, so this shows that the later record
  // replaced the "started" one instead of being ignored.
  EXPECT_EQ(orphans[2].PGID, 4242);
}

TEST_F(JournalTest, BindNeverMovesACursorBackwards) {
  auto j = open();
  ASSERT_TRUE(j);
  struct Step {
    std::string resume, archive;
    int64_t seq;
    // What the "bound" record carries, and the thread's facts after it.
    std::string want_archive;
    int64_t want_seq;
    std::string want_resume;
    Archive want_cursor;
  };
  // Each step builds on the cursor left by the one before, so the order of the rows matters. In
  // the second row 3 is below the recorded 5, so Bind writes 5.
  const Step steps[] = {
      {"r1", "a1", 5, "a1", 5, "r1", {"a1", 5}},
      // Same archive, lower number: the recorded number stays.
      {"", "a1", 3, "a1", 5, "r1", {"a1", 5}},
      // Same archive, higher number: it moves on.
      {"r2", "a1", 8, "a1", 8, "r2", {"a1", 8}},
      // Another archive: its number, whatever it is.
      {"r3", "a2", 1, "a2", 1, "r3", {"a2", 1}},
      // No archive: the cursor stays; an empty resume id changes nothing.
      {"", "", 0, "", 0, "r3", {"a2", 1}},
  };
  for (const Step& s : steps) {
    // The msg_id of a binding is made from the clock's nanoseconds. Without this step, each
    // binding would get the same id.
    clock_.Advance(seconds(1));
    ASSERT_TRUE(j->Bind("t", s.resume, s.archive, s.seq).ok());
    auto rec = fileRecords().back();
    EXPECT_EQ(rec.MsgID, "bind." + std::to_string(UnixNano(clock_.Now())));
    EXPECT_EQ(rec.State, "bound");
    EXPECT_EQ(rec.At, clock_.Now());
    EXPECT_EQ(rec.ThreadID, "t");
    EXPECT_EQ(rec.ResumeID, s.resume);
    EXPECT_EQ(rec.ArchiveID, s.want_archive);
    // The raised number must be in the file and not only in memory, or the replay at the next open
    // would move the cursor back.
    EXPECT_EQ(rec.ArchiveSeq, s.want_seq);
    EXPECT_EQ(j->ResumeID("t"), s.want_resume);
    EXPECT_EQ(j->ArchiveOf("t"), s.want_cursor);
  }
  ASSERT_TRUE(j->Close().ok());
  j = open();
  ASSERT_TRUE(j);
  // The last binding in the file has no resume id and no archive, so the replay has to skip its
  // empty fields and keep r3 and a2 from the one before.
  EXPECT_EQ(j->ResumeID("t"), "r3");
  EXPECT_EQ(j->ArchiveOf("t"), (Archive{"a2", 1}));
  EXPECT_FALSE(j->ArchiveOf(""));
  EXPECT_EQ(j->ResumeID(""), "");
}

// A clock that runs `once` the next time it is read, as if another task
// acted just then.
class HookClock : public Clock {
 public:
  explicit HookClock(Time now) : now_(now) {}
  Time Now() const override {
    // The hook is taken out before it runs, so a clock reading made from inside the hook returns
    // the time instead of running it again.
    if (auto f = std::exchange(once, nullptr)) f();
    return now_;
  }
  // Mutable because Now() is const and still has to clear it. Set it only after Open, which reads
  // the clock itself.
  mutable std::function<void()> once;

 private:
  Time now_;
};

TEST_F(JournalTest, BindNeverUndoesATurnArchivedMeanwhile) {
  HookClock clock(kNow);
  auto j = Journal::Open(dir_, "ops", &clock);
  ASSERT_TRUE(j);
  Record archived{.MsgID = "archive.t",
                  .State = "archived",
                  .At = kNow,
                  .ThreadID = "t",
                  .ArchiveID = "a",
                  .ArchiveSeq = 3};
  ASSERT_TRUE((*j)->Add(archived).ok());
  // While the binding is being made, the archive writer stores a turn.
  archived.ArchiveSeq = 4;
  // Bind reads the clock before it takes the mutex, so this Add can lock it. Were the clock read
  // under the mutex, the hook would try to lock it a second time on the same thread. The record
  // has its time set, so this Add does not read the clock.
  clock.once = [&] { EXPECT_TRUE((*j)->Add(archived).ok()); };
  // Asks for turn 1 although the cursor reaches 4 while Bind runs. Bind looks up the cursor under
  // the lock and so writes 4, one past the 3 that stood there when it was called.
  ASSERT_TRUE((*j)->Bind("t", "r", "a", 1).ok());
  EXPECT_EQ((*j)->ArchiveOf("t"), (Archive{"a", 4}));
  auto got = fileRecords();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].State, "bound");
  EXPECT_EQ(got[2].ArchiveSeq, 4);
}

TEST_F(JournalTest, LinesUpTo1MiBReadAndLongerOnesFailTheOpen) {
  // The longest line that fits: 1 MiB with its line feed.
  Record r{.MsgID = "big", .State = "acked", .At = kNow};
  std::string fits = line(r);
  // Pads with spaces before the closing brace, where JSON allows them, up to kMaxLine - 1 bytes.
  // With its line feed the line then fills the read buffer at its full size exactly.
  fits.insert(fits.size() - 1, kMaxLine - 1 - fits.size(), ' ');
  seed(std::vector<std::string>{fits});
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->Last("big"));
  ASSERT_TRUE(j->Close().ok());

  std::string too_long = fits;
  too_long.insert(too_long.size() - 1, " ");
  // The good line in front does not help: a single line that is too long fails the whole open. It
  // fails while reading, before the rewrite, which is why both lines are still there.
  seed(std::vector<std::string>{line(r), too_long});
  auto failed = Journal::Open(dir_, "ops", &clock_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrLineTooLong));
  EXPECT_EQ(failed.error().message(),
            "read " + path_ + ": line longer than 1 MiB");
  // The file is left as it was.
  EXPECT_EQ(fileLines().size(), 2u);
}

TEST_F(JournalTest, LinesTooLongToReadBackAreNeverWritten) {
  auto j = open();
  ASSERT_TRUE(j);
  // The longest record Add takes makes a line of exactly 1 MiB.
  Record big{.MsgID = "big", .State = "finished", .Kind = "done"};
  big.Result = "\"\"";
  big.At = kNow;
  // The length of the line with an empty result, measured once the time is set because the time is
  // part of the line. Filling the result with kMaxLine - 1 - empty letters gives a line of
  // kMaxLine - 1 bytes before its line feed.
  const size_t empty = line(big).size();
  big.Result = "\"" + std::string(kMaxLine - 1 - empty, 'x') + "\"";
  ASSERT_TRUE(j->Add(big).ok());
  Record bigger = big;
  // The same length as "big", so the extra letter in the result is the only difference in size.
  bigger.MsgID = "BIG";  // one byte over
  bigger.Result.insert(1, "x");
  const auto size = std::filesystem::file_size(path_);
  Error err = j->Add(bigger);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrLineTooLong));
  EXPECT_EQ(err.message(), "journal " + path_ + ": record of " +
                               std::to_string(kMaxLine + 1) +
                               " bytes: line longer than 1 MiB");
  EXPECT_FALSE(j->Last("BIG"));
  EXPECT_EQ(std::filesystem::file_size(path_), size);
  ASSERT_TRUE(j->Close().ok());

  // Lines that would outgrow a line when written again at open: a result
  // whose '<' become \u003c, and a "thread" record joining a long thread
  // id (written twice) with its resume id. They go like unreadable lines,
  // and the file stays one that opens.
  const std::string lts(kMaxLine / 4, '<');
  // Half a line long: its own record fits, but a thread record holds the id in both msg_id and
  // thread_id, which fills 1 MiB before anything else is added.
  const std::string long_thread(kMaxLine / 2, 't');
  seed(std::vector<std::string>{
      line(big),
      R"({"seq":1,"msg_id":"grows","state":"finished","at":")" +
          FormatRFC3339Nano(kNow) + R"(","result":")" + lts + R"("})",
      line({.MsgID = "old",
            .State = "finished",
            .At = kNow - hours(49),
            .ThreadID = long_thread,
            .ResumeID = "r"}),
      line({.MsgID = "m", .State = "acked", .At = kNow}),
  });
  for (int i = 0; i < 2; i++) {
    j = open();
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->Last("big"));
    EXPECT_FALSE(j->Last("grows"));
    EXPECT_FALSE(j->Last("thread." + long_thread));
    // A record left out of the file is left out of memory too, so the first open gives the same
    // answer as the second, which no longer finds the old line.
    EXPECT_EQ(j->ResumeID(long_thread), "");
    EXPECT_TRUE(j->Last("m"));
    ASSERT_TRUE(j->Close().ok());
  }
  auto got = fileRecords();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], big);
}

TEST_F(JournalTest, HostileLinesAreSkippedOrWrittenPlainly) {
  const std::string at = FormatRFC3339Nano(kNow - hours(1));
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string garbage;
  for (int i = 0; i < 4096; i++) {
    char c = char(rng());
    // A line feed would split the garbage into several lines, so it is replaced by a space.
    garbage.push_back(c == '\n' ? ' ' : c);
  }
  // 400,000 bytes, well under the line limit, so it is the depth that is tested and not the
  // length. Neither record holding it is among the expected lines, not even the one that has it in
  // a field the journal does not use.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  seed(std::vector<std::string>{
      garbage,
      std::string("\0\0{\0}", 5),
      R"({"seq":1e400,"msg_id":"huge-seq","state":"acked","at":")" + at +
          R"("})",
      R"({"seq":18446744073709551615,"msg_id":"max-seq","state":"acked","at":")" +
          at + R"("})",
      R"({"msg_id":"huge-result","state":"finished","at":")" + at +
          R"(","result":[123456789012345678901234567890e999,-0.0]})",
      "{\"msg_id\":\"bad\xff\xc0\",\"state\":\"acked\",\"at\":\"" + at + "\"}",
      R"({"msg_id":"dup1","state":"started","msg_id":"dup2","at":")" + at +
          R"(","STATE":"acked"})",
      R"({"SEQ":3,"Msg_Id":"case","sTaTe":"acked","AT":")" + at +
          R"(","Thread_ID":"t","RESULT":{"a" : 1}})",
      R"({"msg_id":"deep","state":"acked","at":")" + at + R"(","x":)" + deep +
          "}",
      R"({"msg_id":"deep-result","state":"acked","at":")" + at +
          R"(","result":)" + deep + "}",
  });
  // What the survivors show: the largest 64-bit seq is kept, and numbers in a result keep their
  // digits as text. Each invalid byte becomes U+FFFD, the later of two equal keys wins, keys match
  // in any letter case, and spaces inside a result are dropped.
  const std::vector<std::string> want = {
      line({.Seq = 18446744073709551615u,
            .MsgID = "max-seq",
            .State = "acked",
            .At = kNow - hours(1)}),
      line({.MsgID = "huge-result",
            .State = "finished",
            .At = kNow - hours(1),
            .Result = "[123456789012345678901234567890e999,-0.0]"}),
      line({.MsgID = "bad\xef\xbf\xbd\xef\xbf\xbd",
            .State = "acked",
            .At = kNow - hours(1)}),
      line({.MsgID = "dup2", .State = "acked", .At = kNow - hours(1)}),
      line({.Seq = 3,
            .MsgID = "case",
            .State = "acked",
            .At = kNow - hours(1),
            .ThreadID = "t",
            .Result = R"({"a":1})"}),
  };
  // The second round reads the rewritten lines, which must come out unchanged.
  for (int i = 0; i < 2; i++) {
    auto j = open();
    ASSERT_TRUE(j);
    EXPECT_EQ(fileLines(), want);
    EXPECT_EQ(j->Last("huge-result")->Result,
              "[123456789012345678901234567890e999,-0.0]");
    // The "dup" line says "started" first and "acked" under a key in capitals later. If the later
    // key did not win, it would be an orphan here.
    EXPECT_TRUE(j->Orphans().empty());
    ASSERT_TRUE(j->Close().ok());
  }
}

TEST_F(JournalTest, APipeInPlaceOfTheFileCannotHangTheOpen) {
  std::filesystem::create_directories(dir_);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // Runs on a thread of its own so that an Open that hangs is reported as a failure instead of
  // stopping the whole test run.
  auto opening = std::async(
      std::launch::async, [&] { return Journal::Open(dir_, "ops", &clock_); });
  if (opening.wait_for(seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "Open blocked on a pipe";
    // A writer lets the blocked open go on, so the test can end.
    int fd = ::open(path_.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  }
  auto j = opening.get();
  ASSERT_TRUE(j) << j.error().message();
  auto f = Stat(path_);
  ASSERT_TRUE(f);
  // With no writer on the pipe, a non-blocking read returns end of file at once, so the journal
  // counts as empty. The rename then puts a regular file in the pipe's place.
  EXPECT_TRUE(f->IsRegular());
}

TEST_F(JournalTest, OpenFailures) {
  std::filesystem::create_directories(root_ + "/dirjournal/ops.jsonl");
  std::ofstream(root_ + "/file") << "x";
  struct Case {
    std::string dir;
    std::string want;
  };
  // In the first case a regular file stands where a parent folder is needed, so creating the
  // folder fails. In the second the journal's name is a folder, which can be opened for reading
  // but fails at the first read.
  const Case cases[] = {
      {root_ + "/file/state", "mkdir " + root_ + "/file: not a directory"},
      {root_ + "/dirjournal",
       "read " + root_ + "/dirjournal/ops.jsonl: is a directory"},
  };
  for (const Case& c : cases) {
    auto j = Journal::Open(c.dir, "ops", &clock_);
    ASSERT_FALSE(j) << c.dir;
    EXPECT_EQ(j.error().message(), c.want);
  }
}

TEST_F(JournalTest, AFolderThatCannotBeReadStillHoldsAJournal) {
  // Root is not held back by folder modes, so the open that must fail with EACCES would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  // Writable and searchable, not readable: the folder cannot be opened to
  // sync it, which must not keep the journal closed.
  std::filesystem::create_directories(dir_);
  ASSERT_EQ(::chmod(dir_.c_str(), 0300), 0);
  auto j = open();
  // Kept in a variable and checked only after the mode is restored: leaving the test early would
  // keep the folder unreadable and hinder its removal.
  Error added =
      j ? j->Add({.MsgID = "m", .State = "acked"}) : Error::New("not open");
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);  // lets TearDown clear it
  EXPECT_TRUE(added.ok()) << added.message();
}

// Lowers this process's file size limit for the scope, so that writes past
// it fail as they do on a full disk; SIGXFSZ is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Done before the limit is lowered. The signal's default action ends the process, and only
    // with it ignored does the write return EFBIG.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lim = old_;
    // Lowers only the soft limit. The hard one stays, so the destructor can raise the soft one
    // again without privileges.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undoes the steps in reverse: the limit goes back up before the signal regains its old
  // handling. The limit holds for the whole process, so keep the scope down to the call under
  // test.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_;
  sighandler_t old_handler_;
};

TEST_F(JournalTest, FailedWriteReturnsThePathAndChangesNothing) {
  // Room for nothing, and room for part of the line: a partial line must
  // not survive to spoil the next one.
  for (rlim_t room : {0, 10}) {
    // With room 0 the first write fails outright. With room 10 the first 10 bytes of the line
    // reach the file before the error, and addLocked has to cut them off again.
    SCOPED_TRACE(room);
    std::filesystem::remove_all(dir_);
    auto j = open();
    ASSERT_TRUE(j);
    Record started{.Seq = 1, .MsgID = "m1", .State = "started"};
    ASSERT_TRUE(j->Add(started).ok());
    const auto size = std::filesystem::file_size(path_);
    Error err;
    {
      FileSizeLimit limit(size + room);
      err = j->Add({.Seq = 1,
                    .MsgID = "m1",
                    .State = "finished",
                    .Kind = "done",
                    .Result = R"({"text":"hello there"})"});
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(),
              "journal " + path_ + ": write " + path_ + ": file too large");
    EXPECT_EQ(ErrnoOf(err), EFBIG);
    EXPECT_EQ(j->Last("m1")->State, "started");
    EXPECT_EQ(j->Orphans().size(), 1u);
    // The file is back to its size before the failed Add, so the next line starts right after the
    // first one's line feed.
    EXPECT_EQ(std::filesystem::file_size(path_), size);

    ASSERT_TRUE(j->Add({.Seq = 2, .MsgID = "m2", .State = "acked"}).ok());
    ASSERT_TRUE(j->Close().ok());
    j = open();
    ASSERT_TRUE(j);
    auto got = fileRecords();
    // Reading the file afresh shows that no piece of the failed line is left and that the record
    // added after it was not lost.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].MsgID, "m1");
    EXPECT_EQ(got[0].State, "started");
    EXPECT_EQ(got[1].MsgID, "m2");
  }
}

TEST_F(JournalTest, FailedRewriteLeavesTheOldFile) {
  std::vector<Record> records;
  for (int i = 0; i < 50; i++) {
    records.push_back({.MsgID = "m" + std::to_string(i),
                       .State = "acked",
                       .At = kNow - seconds(i)});
  }
  seed(records);
  const auto before = fileLines();
  // Declared outside the block so that the result is examined, and the files are listed, once the
  // limit is lifted.
  Result<std::unique_ptr<Journal>> j;
  {
    // Fifty records need far more than 100 bytes, so writing the temporary file fails. The
    // holder's pid in the lock file is short enough to pass under the limit.
    FileSizeLimit limit(100);
    j = Journal::Open(dir_, "ops", &clock_);
  }
  ASSERT_FALSE(j);
  // Only the start and the end can be compared, since the temporary file's name has a random part
  // between them.
  EXPECT_TRUE(j.error().message().starts_with("write " + dir_ + "/.journal-"))
      << j.error().message();
  EXPECT_TRUE(j.error().message().ends_with(": file too large"))
      << j.error().message();
  EXPECT_EQ(fileLines(), before);
  auto names = ListDir(dir_);
  ASSERT_TRUE(names);
  // The temporary file was removed on failure, and the old journal was never touched because the
  // rename was not reached.
  EXPECT_EQ(*names, (std::vector<std::string>{"ops.jsonl", "ops.jsonl.lock"}));
}

TEST_F(JournalTest, AddAfterCloseFails) {
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Add({.MsgID = "m1", .State = "acked"}).ok());
  ASSERT_TRUE(j->Close().ok());
  Error err = j->Add({.MsgID = "m2", .State = "acked"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrClosed));
  EXPECT_EQ(err.message(),
            "journal " + path_ + ": write " + path_ + ": file already closed");
  EXPECT_FALSE(j->Last("m2"));
  // Closing gives up the file but not the maps, so the readers go on answering from memory.
  EXPECT_TRUE(j->Last("m1"));
  EXPECT_TRUE(Is(j->Close(), ErrClosed));
}

TEST_F(JournalTest, ConcurrentAddsNeverInterleave) {
  auto j = open();
  ASSERT_TRUE(j);
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The thread number is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(j->Add({.MsgID = id,
                            .State = "started",
                            .ThreadID = id,
                            .ResumeID = id})
                        .ok());
        EXPECT_TRUE(j->Bind(id, id, "a", i).ok());
        // The answers of these readers are not used. They are called so that reading and the
        // trimming of the turn window happen while other threads write.
        j->Last(id);
        j->ResumeID(id);
        j->ArchiveOf(id);
        j->TurnsInWindow();
        j->Orphans();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(j->TurnsInWindow().first, kThreads * kEach);
  ASSERT_TRUE(j->Close().ok());
  j = open();
  ASSERT_TRUE(j);
  // Bindings have msg_ids of their own, so they do not close the "started" records, and all 100
  // turns are still open.
  EXPECT_EQ(j->Orphans().size(), size_t(kThreads * kEach));
  // 100 records and 100 bindings, below the limit of 2000. The surviving lines already carry each
  // thread's facts, so compaction adds no thread records. A line broken by another would fail to
  // decode and lower the count.
  EXPECT_EQ(fileRecords().size(), size_t(2 * kThreads * kEach));
}

}  // namespace
}  // namespace truvel::journal
