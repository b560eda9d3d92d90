/*
 * Exercises the file and path functions against the real file system and the process environment.
 * Tests on the FsTest fixture work inside a fresh temporary folder, which SetUp makes and TearDown
 * deletes with its contents; the plain Fs tests need no such folder. Error checks look at the
 * exact text, the errno behind it, or both. Umask, working folder, PWD and HOME belong to the
 * whole process, so the tests that change them put them back at the end.
 */
#include "base/fs.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace truvel {
namespace {

// Gives a test its own folder in dir_, under $TMPDIR or else /tmp. Names built with path() land
// inside it, so tests do not meet each other's files.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        Join({Getenv("TMPDIR").empty() ? "/tmp" : Getenv("TMPDIR"),
              "fs_test.XXXXXX"});
    // mkdtemp writes the chosen name over the X's in tmpl, so dir_ may be set only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Join cleans its result, so a trailing slash in name is lost; a test that needs one has to
  // append it afterwards.
  std::string path(std::string_view name) { return Join({dir_, name}); }
  std::string dir_;
};

TEST(Fs, ErrnoText) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EEXIST, "file exists"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {ENOTEMPTY, "directory not empty"},
      {ELOOP, "too many levels of symbolic links"},
      {ENAMETOOLONG, "file name too long"},
      {ENOSPC, "no space left on device"},
      {EPERM, "operation not permitted"},
      {ECONNREFUSED, "connection refused"},
      {EINVAL, "invalid argument"},
      {EAGAIN, "resource temporarily unavailable"},
      {EPIPE, "broken pipe"},
      {ESTALE, "stale NFS file handle"},  // Go's wording, not glibc's
      {99999, "errno 99999"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.code), c.text);
  Error e = PathError("open", "/x", ENOENT);
  EXPECT_EQ(e.message(), "open /x: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_FALSE(IsExist(e));
  // One more layer around a PathError: ErrnoOf has to walk down the chain, since the outer error
  // carries only text of its own.
  Error wrapped = Error::Wrap("journal: " + e.message(), e);
  EXPECT_EQ(ErrnoOf(wrapped), ENOENT);
  EXPECT_EQ(SyscallError("connect", ECONNREFUSED).message(),
            "connect: connection refused");
  EXPECT_TRUE(IsPermission(ErrnoError(EACCES)));
}

TEST(Fs, Clean) {
  // Go's path/filepath test table.
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"", "."},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  // The longest row shows the whole rule. In "abc/def/../../../ghi/jkl/../../../mno" the first two
  // ".." cancel def and abc, and the third is kept. The next two cancel jkl and ghi, and the last
  // is kept as well, which leaves "../../mno".
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(Fs, BaseDirJoin) {
  struct Case {
    const char *in, *base, *dir;
  } cases[] = {
      {"", ".", "."},
      {".", ".", "."},
      {"/.", ".", "/"},
      {"/", "/", "/"},
      {"////", "/", "/"},
      {"/foo", "foo", "/"},
      {"x/", "x", "x"},
      {"abc", "abc", "."},
      {"abc/def", "def", "abc"},
      {"a/b/.x", ".x", "a/b"},
      {"a/b/c.", "c.", "a/b"},
  };
  // Base ignores trailing slashes but Dir does not, so for "x/" both give "x": Dir sees an empty
  // last element after the slash.
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(Join({"a", "b"}), "a/b");
  EXPECT_EQ(Join({"a", ""}), "a");
  EXPECT_EQ(Join({"", "b"}), "b");
  EXPECT_EQ(Join({"/", "a"}), "/a");
  EXPECT_EQ(Join({"a/", "../b"}), "b");
  EXPECT_EQ(Join({"", ""}), "");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The path is handled purely as text, so neither x nor y has to exist.
  EXPECT_EQ(*Abs("x/../y/"), Join({cwd, "y"}));
  EXPECT_EQ(*Abs("/a/./b"), "/a/b");
}

TEST_F(FsTest, AbsKeepsTheWorkingFolderNameOfPwd) {
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  // Kept as an optional so that an unset PWD can be told from an empty one when it is restored.
  std::optional<std::string> old_pwd = LookupEnv("PWD");
  std::string real = path("real"), link = path("link");
  ASSERT_TRUE(MkdirAll(real, 0700).ok());
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(chdir(link.c_str()), 0);
  // The expected physical name comes from getcwd and not from real, because the temporary folder
  // may itself be reached through a link.
  char physical[4096];
  ASSERT_NE(getcwd(physical, sizeof physical), nullptr);
  struct Case {
    std::string pwd, want;
  } cases[] = {
      {link, link + "/x"},                     // names "." through the link
      {dir_, std::string(physical) + "/x"},    // another folder: ignored
      {"link", std::string(physical) + "/x"},  // not absolute: ignored
  };
  for (const auto& c : cases) {
    setenv("PWD", c.pwd.c_str(), 1);
    auto got = Abs("x");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.pwd;
  }
  // Leaves the temporary folder before TearDown deletes it, so that the process does not stay in a
  // removed folder.
  ASSERT_EQ(chdir(before), 0);
  if (old_pwd) {
    setenv("PWD", old_pwd->c_str(), 1);
  } else {
    unsetenv("PWD");
  }
}

TEST_F(FsTest, StatAndLstat) {
  std::string f = path("f"), link = path("link");
  ASSERT_TRUE(WriteFileAtomic(f, "hello", 0640).ok());
  // The relative target "f" is resolved from the link's own folder, not from the working folder of
  // the test.
  ASSERT_EQ(symlink("f", link.c_str()), 0);
  auto st = Stat(link);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->size, 5);
  EXPECT_EQ(st->perm, 0640u);
  EXPECT_EQ(st->uid, getuid());
  // Only a plausible lower bound: it shows that mtime was filled in from the file, without
  // depending on the clock's exact value.
  EXPECT_GT(st->mtime, FromUnix(1600000000));
  auto lst = Lstat(link);
  ASSERT_TRUE(lst.has_value());
  EXPECT_TRUE(lst->IsSymlink());
  EXPECT_TRUE(Stat(dir_)->IsDir());

  auto missing = Stat(path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(),
            "stat " + path("nope") + ": no such file or directory");
  // The first six characters are enough to tell "lstat " from the "stat " of the other call.
  EXPECT_EQ(Lstat(path("nope")).error().message().substr(0, 6), "lstat ");
}

TEST_F(FsTest, WriteFileAtomicReplacesWhole) {
  std::string f = path("unit");
  // Under this umask a file created with 0666 would end up as 0644, so the check below fails if
  // the mode is merely passed at creation.
  mode_t old = umask(022);
  ASSERT_TRUE(WriteFileAtomic(f, "one", 0666).ok());
  umask(old);
  EXPECT_EQ(Stat(f)->perm, 0666u);  // the mode is exact, umask or not
  ASSERT_TRUE(WriteFileAtomic(f, "two", 0600).ok());
  EXPECT_EQ(*ReadFile(f), "two");
  EXPECT_EQ(Stat(f)->perm, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(*ListDir(dir_), std::vector<std::string>{"unit"});

  Error e = WriteFileAtomic(path("no/such/dir/x"), "x", 0600);
  // The message names the temporary file with its random suffix, so the errno is checked rather
  // than the text.
  EXPECT_TRUE(IsNotExist(e)) << e.message();
}

TEST_F(FsTest, ReadFileLimit) {
  std::string f = path("data");
  ASSERT_TRUE(WriteFileAtomic(f, std::string(100, 'x'), 0600).ok());
  // The limit is inclusive: a file of exactly 100 bytes is still read.
  EXPECT_EQ(ReadFile(f, 100)->size(), 100u);
  auto big = ReadFile(f, 99);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(Is(big.error(), ErrTooLarge));
  EXPECT_EQ(big.error().message(),
            "read " + f + ": larger than 99 bytes: file too large");
  auto missing = ReadFile(path("nope"));
  EXPECT_EQ(missing.error().message(),
            "open " + path("nope") + ": no such file or directory");
  // Opening a folder read-only succeeds on Linux; it is the read that fails, with EISDIR.
  EXPECT_EQ(ErrnoOf(ReadFile(dir_).error()), EISDIR);
}

TEST_F(FsTest, FoldersAndNames) {
  std::string deep = path("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0700).ok());
  EXPECT_TRUE(MkdirAll(deep + "/", 0700).ok());  // already there
  EXPECT_TRUE(Stat(deep)->IsDir());
  ASSERT_TRUE(WriteFileAtomic(path("a/file"), "", 0600).ok());
  Error e = MkdirAll(path("a/file"), 0700);
  EXPECT_EQ(e.message(), "mkdir " + path("a/file") + ": not a directory");
  // Stat on a/file/x fails, so MkdirAll goes to the parent a/file, finds a non-folder there and
  // reports ENOTDIR for it.
  EXPECT_EQ(ErrnoOf(MkdirAll(path("a/file/x"), 0700)), ENOTDIR);

  ASSERT_TRUE(WriteFileAtomic(path("a/B"), "", 0600).ok());
  // Bytewise order puts capitals first: "B" is 0x42 and "b" is 0x62. The "b" is the folder made as
  // part of a/b/c.
  EXPECT_EQ(*ListDir(path("a")), (std::vector<std::string>{"B", "b", "file"}));
  EXPECT_TRUE(IsNotExist(ListDir(path("none")).error()));

  ASSERT_TRUE(Chmod(path("a/B"), 0755).ok());
  EXPECT_EQ(Stat(path("a/B"))->perm, 0755u);
  ASSERT_TRUE(Rename(path("a/B"), path("a/C")).ok());
  ASSERT_TRUE(Remove(path("a/C")).ok());
  // Both unlink and rmdir fail with ENOENT here, so either choice in Remove gives the same answer.
  EXPECT_TRUE(IsNotExist(Remove(path("a/C"))));
  // rmdir reports the remaining entries, and that code wins over unlink's, which is why IsExist
  // holds.
  EXPECT_TRUE(IsExist(Remove(path("a"))));  // not empty
}

TEST(Fs, Env) {
  std::optional<std::string> old = LookupEnv("HOME");
  // A variable set to the empty string must stay distinct from an unset one in LookupEnv, although
  // Getenv gives "" for both.
  setenv("TRUVEL_FS_TEST", "", 1);
  EXPECT_EQ(LookupEnv("TRUVEL_FS_TEST"), std::optional<std::string>(""));
  unsetenv("TRUVEL_FS_TEST");
  EXPECT_EQ(LookupEnv("TRUVEL_FS_TEST"), std::nullopt);
  setenv("HOME", "/home/x", 1);
  EXPECT_EQ(*HomeDir(), "/home/x");
  unsetenv("HOME");
  EXPECT_EQ(HomeDir().error().message(), "$HOME is not defined");
  // If HOME was unset at the start nothing needs doing, because the unsetenv above has already
  // left it that way.
  if (old) setenv("HOME", old->c_str(), 1);
}

}  // namespace
}  // namespace truvel
