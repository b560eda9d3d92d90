// One writer per journal: a second Open, in this process or another, is
// refused before it touches the file, and the lock goes with Close, with
// the holder's death, and never to a worker it starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "journal/journal.h"

extern char** environ;

namespace truvel::journal {
namespace {

class JournalLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "journal-lock-XXXXXX")
            .string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/state";
    path_ = dir_ + "/ops.jsonl";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string fileText() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ino_t inode() const {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st.st_ino;
  }
  std::string heldBy(pid_t pid) const {
    return "journal " + path_ + ": held by another process (pid " +
           std::to_string(pid) + ")";
  }

  std::string root_, dir_, path_;
};

TEST_F(JournalLockTest, AJournalHeldByAnotherProcessIsLeftAlone) {
  {
    auto j = Journal::Open(dir_, "ops");
    ASSERT_TRUE(j) << j.error().message();
    ASSERT_FALSE((*j)->Add({.MsgID = "m1", .State = "started"}));
    ASSERT_FALSE((*j)->Close());
  }
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto j = Journal::Open(dir_, "ops");
    if (!j) _exit(3);
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) _exit(4);
    // Held until the parent lets go of its end.
    while (::read(release[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  const std::string text = fileText();
  const ino_t ino = inode();
  auto second = Journal::Open(dir_, "ops");
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrHeld));
  EXPECT_EQ(second.error().message(), heldBy(child));
  // Refused before anything was read or rewritten.
  EXPECT_EQ(inode(), ino);
  EXPECT_EQ(fileText(), text);

  // The holder's end frees the journal, without any Close.
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ::close(release[1]);
  auto third = Journal::Open(dir_, "ops");
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE((*third)->Last("m1"));
  EXPECT_EQ((*third)->Orphans().size(), 1u);
}

TEST_F(JournalLockTest, CloseAndTheDestructorLetGo) {
  auto first = Journal::Open(dir_, "ops");
  ASSERT_TRUE(first) << first.error().message();
  // Within one process too: two Journals on one file would be two writers.
  auto again = Journal::Open(dir_, "ops");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), heldBy(::getpid()));
  // Another seat's journal in the same folder is another lock.
  EXPECT_TRUE(Journal::Open(dir_, "other"));

  ASSERT_FALSE((*first)->Close());
  auto second = Journal::Open(dir_, "ops");
  ASSERT_TRUE(second) << second.error().message();
  second->reset();
  EXPECT_TRUE(Journal::Open(dir_, "ops"));
}

TEST_F(JournalLockTest, AStartedProgramDoesNotInheritTheLock) {
  auto j = Journal::Open(dir_, "ops");
  ASSERT_TRUE(j) << j.error().message();
  char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"),
                  nullptr};
  pid_t worker = -1;
  // posix_spawn returns once the program runs: whatever it kept of our
  // descriptors, it has now.
  ASSERT_EQ(
      ::posix_spawn(&worker, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  ASSERT_FALSE((*j)->Close());
  auto reopened = Journal::Open(dir_, "ops");
  EXPECT_TRUE(reopened) << reopened.error().message();
  ::kill(worker, SIGKILL);
  ::waitpid(worker, nullptr, 0);
}

}  // namespace
}  // namespace truvel::journal
