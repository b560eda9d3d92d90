// Loading files and folders.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "config/manifest.h"
#include "config/testutil.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace truvel::config {
namespace {

using ::testing::ElementsAre;

// A manifest padded with a trailing comment to exactly `size` bytes.
std::string padded(const std::string& text, size_t size) {
  // Both the '#' and the final newline count toward `size`. For a 100-byte text and size 65536,
  // `out` holds 101 bytes after the '#', 65434 x's follow, and the newline brings the total to
  // 65536. The text must be at least two bytes shorter than `size`, because the subtraction is
  // unsigned.
  std::string out = text + "#";
  out += std::string(size - out.size() - 1, 'x');
  return out + "\n";
}

TEST(Load, FileChecks) {
  // The manifest names real paths inside this folder, so the scratch folder must outlive every
  // Load below.
  testing::Scratch s;
  std::string good = s.Manifest();
  ::mkdir((s.dir() + "/folder.yaml").c_str(), 0755);
  struct Case {
    // The name is under test too: Load compares the seat with the file name once its extension is
    // gone.
    std::string name, data;
    mode_t mode;
    std::string err;  // after "<path>: "; empty: loads
  };
  // The first two rows sit on either side of the size limit. In the double-extension rows,
  // mail.yml.yaml loses both endings and leaves mail, while mail.yaml.yml does not end in ".yaml",
  // loses ".yml" alone and leaves mail.yaml. The last row shows several problems joined by
  // newlines in one error, with the path written once in front.
  std::vector<Case> cases = {
      {"mail.yaml", padded(good, 65536), 0644, ""},
      {"mail.yaml", padded(good, 65537), 0644, "larger than 65536 bytes"},
      {"mail.yaml", good, 0600, ""},
      {"mail.yaml", good, 0660,
       "mode 0660: a manifest others can write could run their command; chmod "
       "go-w"},
      {"mail.yaml", good, 0646,
       "mode 0646: a manifest others can write could run their command; chmod "
       "go-w"},
      {"mail.yml", good, 0644, ""},
      {"mail", good, 0644, ""},
      {"post.yaml", good, 0644,
       "seat \"mail\" must be the file's name (mail.yaml)"},
      // ".yaml" comes off first, then ".yml".
      {"mail.yml.yaml", good, 0644, ""},
      {"mail.yaml.yml", good, 0644,
       "seat \"mail\" must be the file's name (mail.yaml)"},
      {"mail.yaml", "", 0644, "empty manifest"},
      {"mail.yaml", good + "---\n", 0644, "one yaml document per manifest"},
      {"mail.yaml", "version: 2\n", 0644,
       "version: want 1, got 2\nseat \"\": lower-case letters, digits and "
       "inner dashes, 1-32 (a DNS label and a NATS token)\nscope \"\": a "
       "lower-case letter, then 1-30 lower-case letters or dashes (a seat "
       "session needs a scope)\ndriver.kind: one of acp, claude, codex, "
       "exec\nworkspace: empty"},
  };
  for (const auto& c : cases) {
    // Write sets the mode with chmod after creating the file, so the umask cannot strip the write
    // bits these cases depend on.
    std::string path = s.Write(c.name, c.data, c.mode);
    auto m = Load(path);
    if (c.err.empty()) {
      // The message is streamed just when the assertion fails, so error() is not called on a
      // result that holds a manifest.
      ASSERT_TRUE(m) << c.name << ": " << m.error().message();
      EXPECT_EQ(m->File, path);
      EXPECT_EQ(m->Seat, "mail");
    } else {
      ASSERT_FALSE(m) << c.name;
      // The whole text is compared, so an extra problem in the list fails the case as surely as a
      // missing one.
      EXPECT_EQ(m.error().message(), path + ": " + c.err) << c.name;
    }
    ::unlink(path.c_str());
  }
  // The folder was made before the loop under a manifest's name, so its type is what gets it
  // refused.
  auto m = Load(s.dir() + "/folder.yaml");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), s.dir() + "/folder.yaml: not a regular file");
  // The path shows up twice in this message: once as the FileError's prefix and once inside the
  // stat error it wraps.
  m = Load(s.dir() + "/none.yaml");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), s.dir() + "/none.yaml: stat " + s.dir() +
                                     "/none.yaml: no such file or directory");
  // The error is a FileError whose cause is the loader's own.
  const FileError* fe = As<FileError>(m.error());
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->File, s.dir() + "/none.yaml");
  // The not-found condition stays visible through the FileError wrapper, so a caller can tell a
  // missing file from a bad one.
  EXPECT_TRUE(IsNotExist(m.error()));
}

TEST(Load, RelativePathAndLinks) {
  testing::Scratch s;
  // The target's name would not fit seat mail, so the load below succeeds by the link's name.
  std::string real = s.Write("real.yaml", s.Manifest(), 0644);
  ASSERT_EQ(::symlink(real.c_str(), (s.dir() + "/mail.yaml").c_str()), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process. Both loads run and the old directory is
  // restored before their results are asserted, so a failed assertion cannot leave later tests
  // inside a folder that Scratch deletes.
  ASSERT_EQ(::chdir(s.dir().c_str()), 0);
  auto m = Load("./mail.yaml");
  auto missing = Load("gone.yaml");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(m) << m.error().message();
  // File is made absolute and loses the "./", but still names the link and not real.yaml.
  EXPECT_EQ(m->File, s.dir() + "/mail.yaml");
  ASSERT_FALSE(missing);
  // The prefix repeats the path as the caller gave it, while the stat error inside carries the
  // absolute one.
  EXPECT_EQ(
      missing.error().message(),
      "gone.yaml: stat " + s.dir() + "/gone.yaml: no such file or directory");
}

TEST(Load, OwnedBySomeoneElse) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  testing::Scratch s;
  // Mode 0644 passes the mode check, which leaves ownership as the reason for refusal.
  std::string path = s.Write("mail.yaml", s.Manifest(), 0644);
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  auto m = Load(path);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            path + ": owned by uid 4242, not by you (uid 0)");
}

std::vector<std::string> seats(const Loaded& l) {
  std::vector<std::string> out;
  // Order is kept, so ElementsAre in the tests below checks the sorting as well as the contents.
  for (const auto& m : l.Manifests) out.push_back(m.Seat);
  return out;
}

std::vector<std::string> errors(const Loaded& l) {
  std::vector<std::string> out;
  for (const auto& e : l.Errors) out.push_back(e.message());
  return out;
}

TEST(LoadDir, SelectsSortsAndRefuses) {
  testing::Scratch s;
  std::string d = s.dir();
  // Neither file parses. If either were picked up, its error would appear in the exact list below.
  s.Write(".mail.yaml", "garbage: [", 0644);
  s.Write("notes.txt", "garbage: [", 0644);
  // Written before mail.yaml but expected after it, since manifests come back ordered by seat.
  s.Write("zed.yaml", s.Manifest("zed"), 0644);
  s.Write("mail.yaml", s.Manifest(), 0644);
  s.Write("bad.yml", s.Manifest("bad", "bogus: 1\n"), 0644);
  s.Write("open.yaml", s.Manifest("open"), 0666);
  ::mkdir((d + "/dir.yaml").c_str(), 0755);
  auto l = LoadDir(d);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_THAT(seats(*l), ElementsAre("mail", "zed"));
  EXPECT_THAT(
      errors(*l),
      ElementsAre(d + "/bad.yml: line 8: unknown key bogus in the manifest",
                  d + "/dir.yaml: not a regular file",
                  d + "/open.yaml: mode 0666: a manifest others can write "
                      "could run their command; chmod go-w"));
  EXPECT_EQ((*l).Manifests[0].File, d + "/mail.yaml");
  EXPECT_EQ((*l).Manifests[0].Workspace, s.workspace());
}

TEST(LoadDir, SeatDeclaredTwice) {
  testing::Scratch s;
  std::string d = s.dir();
  s.Write("mail.yaml", s.Manifest(), 0644);
  s.Write("mail.yml", s.Manifest(), 0644);
  // A file that fails to parse still counts as a claim on its seat: x.yaml keeps its own error,
  // and x.yml is refused instead of quietly taking its place.
  s.Write("x.yaml", s.Manifest("x", "bogus: 1\n"), 0644);
  s.Write("x.yml", s.Manifest("x"), 0644);
  s.Write("ok.yaml", s.Manifest("ok"), 0644);
  // The trailing slash must not turn up as a double slash in the paths reported below.
  auto l = LoadDir(d + "/");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_THAT(seats(*l), ElementsAre("ok"));
  std::string twice = "seat \"mail\" is declared twice (" + d + "/mail.yaml, " +
                      d + "/mail.yml)";
  EXPECT_THAT(errors(*l),
              ElementsAre(d + "/mail.yaml: " + twice, d + "/mail.yml: " + twice,
                          d + "/x.yaml: line 8: unknown key bogus in the "
                              "manifest",
                          d + "/x.yml: seat \"x\" is declared twice (" + d +
                              "/x.yaml, " + d + "/x.yml)"));
}

// x.yml.yaml may declare seat x just as x.yaml does: the two are one seat
// declared twice, not two seats of one name.
TEST(LoadDir, SeatDeclaredTwiceUnderADoubleExtension) {
  testing::Scratch s;
  std::string d = s.dir();
  s.Write("x.yaml", s.Manifest("x"), 0644);
  s.Write("x.yml.yaml", s.Manifest("x"), 0644);
  auto l = LoadDir(d);
  ASSERT_TRUE(l) << l.error().message();
  // With no arguments ElementsAre matches an empty list: neither file wins.
  EXPECT_THAT(seats(*l), ElementsAre());
  std::string twice =
      "seat \"x\" is declared twice (" + d + "/x.yaml, " + d + "/x.yml.yaml)";
  EXPECT_THAT(errors(*l), ElementsAre(d + "/x.yaml: " + twice,
                                      d + "/x.yml.yaml: " + twice));
}

// A manifest is read from the very file whose mode and owner were checked:
// one renamed into place between the checks and the read is refused, never
// loaded unchecked.
TEST(Load, FileSwappedDuringLoad) {
  testing::Scratch s;
  std::string path = s.dir() + "/mail.yaml";
  // The two files differ in mode and in the WHO variable, so a loaded manifest that has WHO must
  // have come from the 0666 file.
  std::string good = s.Write("good", s.Manifest(), 0644);
  std::string bad =
      s.Write("bad", s.Manifest("mail", "env: {WHO: other}\n"), 0666);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::string g = s.dir() + "/g", b = s.dir() + "/b";
    // A hard link shares its source's mode and owner, and rename replaces the target in one step,
    // so the path flips between the two files. The bound ends the thread even if `stop` is never
    // set.
    for (int i = 0; !stop && i < 200000; ++i) {
      // Fresh copies each round: rename consumes its source.
      ::link(good.c_str(), g.c_str());
      ::rename(g.c_str(), path.c_str());
      ::link(bad.c_str(), b.c_str());
      ::rename(b.c_str(), path.c_str());
    }
  });
  int unchecked = 0;
  for (int i = 0; i < 3000; ++i) {
    auto m = Load(path);
    // Failed loads are expected here, before the first rename and whenever the 0666 file is in
    // place, so they are not counted.
    if (m && m->Env.count("WHO")) ++unchecked;
  }
  // This must come before join, which would otherwise wait for the full round count. No fatal
  // assertion may return between starting the thread and joining it, since destroying a joinable
  // std::thread terminates the process.
  stop = true;
  swapper.join();
  EXPECT_EQ(unchecked, 0) << "loaded a file others can write";
}

TEST(LoadDir, Folders) {
  testing::Scratch s;
  // Scratch creates this workspace empty, and a folder without manifests is a success with two
  // empty lists.
  auto l = LoadDir(s.dir() + "/ws");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->Manifests.empty() && l->Errors.empty());
  l = LoadDir(s.dir() + "/missing");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(),
            "open " + s.dir() + "/missing: no such file or directory");
  l = LoadDir(s.exe());
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().message(), ::testing::HasSubstr("not a directory"));
}

// Seats load their folders from several threads at once (run and the
// control server); loading shares nothing mutable.
TEST(LoadDir, ConcurrentLoads) {
  testing::Scratch s;
  for (int i = 0; i < 8; ++i) {
    std::string seat = "s" + std::to_string(i);
    s.Write(seat + ".yaml",
            s.Manifest(seat, "allow_senders: [spiffe://corp.test/*/x]\n"));
  }
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto l = LoadDir(s.dir());
        // The size test comes first, so indexing the first manifest is reached just when it
        // exists. The sender matches because "*" stands for the one segment "a".
        if (l && l->Manifests.size() == 8 &&
            l->Manifests[0].AllowsSender("spiffe://corp.test/a/x", true)) {
          ++good;
        }
      }
    });
  }
  // Joining comes before the count is read and before Scratch removes the folder the threads are
  // loading.
  for (auto& t : threads) t.join();
  // Four threads make ten loads each, so a single failed or incomplete load leaves the count below
  // 40.
  EXPECT_EQ(good.load(), 40);
}

TEST(FileError, TextAndCause) {
  Error cause = Error::New("boom");
  FileError fe{"/a/b.yaml", cause};
  EXPECT_EQ(fe.message(), "/a/b.yaml: boom");
  Error e = fe.error();
  EXPECT_EQ(e.message(), "/a/b.yaml: boom");
  // One step of unwrapping gives back the very same cause, not merely an error with equal text.
  EXPECT_TRUE(e.Unwrap().SameAs(cause));
  EXPECT_TRUE(Is(e, cause));
}

}  // namespace
}  // namespace truvel::config
