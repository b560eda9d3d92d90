// The socket's place and safety rules, and the client's view of a runtime
// that is not there.
#include "control/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/unix_socket.h"
#include "control/client.h"
#include "kit/fake_control.h"
#include "kit/wait.h"

namespace truvel::control {
namespace {

using namespace std::chrono_literals;

// Gives each test a folder of its own and removes it, with whatever sockets and files were left
// inside, when the test's scope ends. mkdtemp makes the folder with mode 0700, so a test may put a
// socket straight into it and pass the folder check without a chmod.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array;
    // path_ takes its copy before the array goes out of scope.
    char tmpl[] = "/tmp/ctls-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is read before the new one is set, so that the destructor can put it back. No
  // value means unset in both directions: a variable that was missing before is removed again, not
  // left empty. Only the pointer to the name is kept, so the name must outlive the object, as a
  // literal does.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    old_ = LookupEnv(name);
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SocketTest, DefaultSocket) {
  std::string uid = std::to_string(::getuid());
  struct Case {
    std::optional<std::string> run, tmp;
    std::string want;
  };
  // An absolute XDG_RUNTIME_DIR wins over TMPDIR. Unset, empty or relative, as in "run/user/7", it
  // is passed over for a folder named with the uid under TMPDIR, and an unset or empty TMPDIR
  // gives way to /tmp. The slash at the end of "/var/tmp/" must not be doubled in the result.
  Case cases[] = {
      {"/run/user/7", "/var/tmp", "/run/user/7/truvel/runtime.sock"},
      {std::nullopt, std::nullopt, "/tmp/truvel-" + uid + "/runtime.sock"},
      {"", "", "/tmp/truvel-" + uid + "/runtime.sock"},
      {"run/user/7", "", "/tmp/truvel-" + uid + "/runtime.sock"},
      {std::nullopt, "/var/tmp/", "/var/tmp/truvel-" + uid + "/runtime.sock"},
  };
  for (const auto& c : cases) {
    // Both guards end with each round, so a case starts from the process's own environment and not
    // from the case before.
    ScopedEnv run("XDG_RUNTIME_DIR", c.run);
    ScopedEnv tmp("TMPDIR", c.tmp);
    EXPECT_EQ(DefaultSocket(), c.want);
  }
}

TEST(SocketTest, CheckDir) {
  TempDir t;
  std::string d = t.path() + "/d";
  ASSERT_FALSE(MkdirAll(d, 0700));
  struct Case {
    mode_t mode;
    std::string err;
  };
  // What counts is the write bit of group or others: 0755 & 022 is 0 and passes, 0775 leaves 020
  // and 0757 leaves 002, and both are refused. The sticky bit of 01777 is no excuse, and the
  // message shows just the permission bits, 0777. An empty text stands for no error.
  Case cases[] = {
      {0700, ""},
      {0755, ""},
      {0775, d + ": mode 0775 lets others replace the socket; chmod 0700"},
      {0757, d + ": mode 0757 lets others replace the socket; chmod 0700"},
      {01777, d + ": mode 0777 lets others replace the socket; chmod 0700"},
  };
  for (const auto& c : cases) {
    // The mode is set by chmod because the umask would strip write bits from a mode given to
    // mkdir, and the refused cases would then pass.
    ASSERT_FALSE(Chmod(d, c.mode));
    EXPECT_EQ(checkDir(d).message(), c.err) << std::oct << c.mode;
  }
  // The last case left the folder open to everyone; without this the link below would lead to a
  // refused folder.
  ASSERT_FALSE(Chmod(d, 0700));
  // A link to a good folder is followed.
  ASSERT_EQ(::symlink(d.c_str(), (t.path() + "/link").c_str()), 0);
  EXPECT_FALSE(checkDir(t.path() + "/link"));
  ASSERT_FALSE(WriteFileAtomic(t.path() + "/f", "x", 0600));
  EXPECT_EQ(checkDir(t.path() + "/f").message(),
            t.path() + "/f: not a directory");
  // A missing folder must stay recognisable as "does not exist", apart from a folder that is there
  // but refused.
  EXPECT_TRUE(IsNotExist(checkDir(t.path() + "/none")));
}

TEST(SocketTest, CheckOwner) {
  FileInfo fi;
  // checkOwner judges a FileInfo handed to it, so a foreign owner can be made up here without root
  // or a second account.
  fi.uid = ::getuid() + 1;
  EXPECT_EQ(checkOwner("/x", fi).message(),
            Sprintf("/x: owned by uid %d, not by you (uid %d); refusing it",
                    uint64_t(::getuid() + 1), uint64_t(::getuid())));
  fi.uid = ::getuid();
  EXPECT_FALSE(checkOwner("/x", fi));
}

TEST(SocketTest, ListenPreparesTheFolderAndTheSocket) {
  TempDir t;
  // Neither a nor b exists yet, so Listen has to make the whole chain of folders before it can
  // bind.
  std::string path = t.path() + "/a/b/runtime.sock";
  auto ln = Listen(path);
  ASSERT_TRUE(ln) << ln.error().message();
  auto di = Stat(t.path() + "/a/b");
  ASSERT_TRUE(di);
  EXPECT_EQ(di->perm, 0700u);
  auto si = Lstat(path);
  ASSERT_TRUE(si);
  EXPECT_EQ(si->type, FileType::kSocket);
  EXPECT_EQ(si->perm, 0600u);
  (*ln)->Close();
  // Closing the listener also takes the socket file away, so a clean stop leaves nothing for the
  // next start to replace.
  EXPECT_FALSE(Lstat(path));

  EXPECT_EQ(Listen("run/runtime.sock").error().message(),
            "control socket \"run/runtime.sock\": not an absolute path");
}

TEST(SocketTest, ListenRefusesWhatItMustNotReplace) {
  TempDir t;
  std::string path = t.path() + "/runtime.sock";

  // A regular file stays where it is.
  ASSERT_FALSE(WriteFileAtomic(path, "mine", 0600));
  auto ln = Listen(path);
  ASSERT_FALSE(ln);
  EXPECT_EQ(ln.error().message(),
            path + ": not a Unix socket; refusing to replace it");
  // The refusal alone is not enough: the content is read back to show that the file was not
  // removed or rewritten on the way to the error.
  auto kept = ReadFile(path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "mine");
  ASSERT_FALSE(Remove(path));

  // A live runtime keeps its socket.
  auto live = Listen(path);
  ASSERT_TRUE(live) << live.error().message();
  // The path holds a real socket this time, so the file type cannot decide; Listen must notice
  // that somebody answers and leave the file in place.
  auto second = Listen(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            path + ": another truvel-runtime answers on it");
  auto li = Lstat(path);
  ASSERT_TRUE(li);
  EXPECT_EQ(li->type, FileType::kSocket);
  (*live)->Close();

  // A folder that others may write is refused.
  std::string open = t.path() + "/open";
  ASSERT_FALSE(MkdirAll(open, 0700));
  ASSERT_FALSE(Chmod(open, 0777));
  auto unsafe = Listen(open + "/runtime.sock");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message(),
            open + ": mode 0777 lets others replace the socket; chmod 0700");
}

TEST(SocketTest, ListenReplacesAStaleSocket) {
  TempDir t;
  std::string path = t.path() + "/runtime.sock";
  {
    // Made and abandoned: the file stays, nobody listens.
    auto fd = ListenUnix(path);
    ASSERT_TRUE(fd);
  }
  // Closing a Unix socket's descriptor does not unlink its path. This makes sure the stale file is
  // really there, or the test would only cover an ordinary first start.
  ASSERT_TRUE(Lstat(path));
  testkit::FakeBackend backend;
  testkit::TestControlServer srv(path, &backend);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  auto c = Dial(Context(), path);
  ASSERT_TRUE(c) << c.error().message();
  // An attach that gets through shows that the new socket is served, not merely that the old file
  // was replaced.
  EXPECT_TRUE((*c)->Attach("s", "", ""));
}

// Dial's failures fall into two groups. No socket file and a refused connection both count as
// ErrNotRunning, with the cause in brackets; a path that is no socket and a folder open to others
// are errors of their own, so that a caller does not take them for a runtime that is merely
// stopped.
TEST(SocketTest, DialWhenNoRuntimeAnswers) {
  TempDir t;
  std::string path = t.path() + "/runtime.sock";
  const std::string notRunning = ErrNotRunning.message();

  auto none = Dial(Context(), path);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNotRunning));
  EXPECT_EQ(none.error().message(), notRunning + " (" + path + ": no socket)");

  {
    auto fd = ListenUnix(path);
    ASSERT_TRUE(fd);
  }
  // The file left by the closed descriptor has no listener behind it, so the kernel refuses the
  // connection.
  auto dead = Dial(Context(), path);
  ASSERT_FALSE(dead);
  EXPECT_TRUE(Is(dead.error(), ErrNotRunning));
  EXPECT_EQ(dead.error().message(), notRunning + " (dial unix " + path +
                                        ": connect: connection refused)");
  ASSERT_FALSE(Remove(path));

  ASSERT_FALSE(WriteFileAtomic(path, "", 0600));
  auto file = Dial(Context(), path);
  ASSERT_FALSE(file);
  EXPECT_FALSE(Is(file.error(), ErrNotRunning));
  EXPECT_EQ(file.error().message(), path + ": not a Unix socket");
  ASSERT_FALSE(Remove(path));

  // A socket in a folder that others may write is not trusted.
  {
    // The descriptor stays open through this block, so a listener does exist and the folder's mode
    // is the only ground for refusal.
    auto fd = ListenUnix(path);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(Chmod(t.path(), 0757));
    auto unsafe = Dial(Context(), path);
    ASSERT_FALSE(unsafe);
    EXPECT_FALSE(Is(unsafe.error(), ErrNotRunning));
    EXPECT_EQ(unsafe.error().message(),
              t.path() +
                  ": mode 0757 lets others replace the socket; chmod "
                  "0700");
    ASSERT_FALSE(Chmod(t.path(), 0700));
  }
}

// Connects to `path` as uid 65534, sends an attach line and exits 0 when
// the server closes the connection without sending a byte.
pid_t connectAsNobody(const std::string& path) {
  // The parent gets the pid, or -1 when fork fails. The child leaves through _exit on every path,
  // so it does not run the test's destructors, which would delete the parent's folder, or go on
  // with the test program.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The group goes first: once the uid is no longer root, setgid would be denied. The exit codes
  // name the step that failed: 10 the ids, 11 the connect, 12 the write, 13 an answer that should
  // not have come.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the last byte is left out of the copy, so sun_path stays terminated
  // even when a long path is cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::_exit(11);
  }
  const char line[] = "{\"op\":\"attach\",\"seat\":\"s\"}\n";
  // The size less one keeps the literal's terminating NUL out of the line.
  if (::write(fd, line, sizeof line - 1) < 0) ::_exit(12);
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // Closed with our line unread, the end may read as a reset: either way
  // not a byte came.
  ::_exit(n <= 0 ? 0 : 13);
}

TEST(SocketTest, AnotherUserGetsNothing) {
  // Only root may change to uid 65534, and running as root also makes sure that the client's uid
  // differs from the server's.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a client as uid 65534";
  TempDir t;
  std::string path = t.path() + "/run/runtime.sock";
  testkit::FakeBackend backend;
  // The listener first, the serving thread after the fork.
  testkit::TestControlServer srv(path, &backend, /*start=*/false);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  // Let the other user reach the socket at all.
  ASSERT_FALSE(Chmod(t.path(), 0711));
  // Mode 0711 lets others pass through the folders but not write in them. Connecting also needs
  // write permission on the socket file itself, hence 0666 below.
  ASSERT_FALSE(Chmod(t.path() + "/run", 0711));
  ASSERT_FALSE(Chmod(path, 0666));
  pid_t pid = connectAsNobody(path);
  ASSERT_GT(pid, 0);
  // A forked child holds a copy of the calling thread alone, so a lock held by a serving thread at
  // that moment would stay locked in it. The child may connect before this line; its connection
  // waits in the listener's queue.
  srv.Start();
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(backend.subs().empty());
  // The server's thread writes the log on its own time, perhaps after the child has seen the close
  // and exited, so the text is polled for.
  EXPECT_TRUE(testkit::Eventually([&] {
    return srv.log().find(
               "level=WARN msg=\"control: a client refused\" "
               "err=\"peer uid 65534 is not this user\"") != std::string::npos;
  })) << srv.log();
}

}  // namespace
}  // namespace truvel::control
