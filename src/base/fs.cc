/*
 * Turns POSIX file calls into Result and Error values and handles paths mostly as plain text. A
 * failed call's errno goes through ErrnoError, which SyscallError, PathError and the rename code
 * wrap with the operation and path; ErrnoOf later finds the number in the chain for the
 * predicates. Clean is the base of the path half: Join, Dir and Abs rely on it. WriteFileAtomic
 * draws on both halves, building its temporary name with Dir, Base and Join.
 */
#include "base/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/fd.h"
#include "base/format.h"
#include "base/io.h"

namespace truvel {

const Error ErrTooLarge = Error::New("file too large");

std::string ErrnoText(int code) {
  // Go's table keeps an older wording of this one.
  if (code == ESTALE) return "stale NFS file handle";
  char buf[256];
  // GNU strerror_r: may return a static string instead of filling buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  std::string text = s ? s : "";
  // glibc answers a number it does not know with "Unknown error N"; 9999 thus reads "errno 9999".
  if (text.empty() || text.rfind("Unknown error", 0) == 0) {
    return "errno " + std::to_string(code);
  }
  // Go lowers the first letter unless the word is an acronym ("RPC ...").
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (upper(text[0]) && (text.size() < 2 || !upper(text[1]))) {
    text[0] = char(text[0] - 'A' + 'a');
  }
  return text;
}

Error ErrnoError(int code) {
  return Error::Typed(Errno{code}, ErrnoText(code));
}

Error SyscallError(std::string_view op, int code) {
  Error cause = ErrnoError(code);
  // Wrap shows its message as given, so the cause's text is copied in here; the cause itself is
  // kept for ErrnoOf.
  return Error::Wrap(Sprintf("%s: %s", op, cause.message()), cause);
}

Error PathError(std::string_view op, std::string_view path, int code) {
  Error cause = ErrnoError(code);
  return Error::Wrap(Sprintf("%s %s: %s", op, path, cause.message()), cause);
}

int ErrnoOf(const Error& err) {
  const Errno* e = As<Errno>(err);
  // 0 is no errno, so the predicates below are false for success and for errors without an Errno
  // payload.
  return e ? e->code : 0;
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

bool IsExist(const Error& err) {
  int e = ErrnoOf(err);
  return e == EEXIST || e == ENOTEMPTY;
}

bool IsPermission(const Error& err) {
  int e = ErrnoOf(err);
  return e == EACCES || e == EPERM;
}

namespace {

FileInfo toInfo(const struct stat& st) {
  FileInfo fi;
  // The type is a number inside the mode, not a set of flags: S_IFSOCK shares bits with S_IFREG
  // and S_IFDIR, so the masked field is compared whole.
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      fi.type = FileType::kRegular;
      break;
    case S_IFDIR:
      fi.type = FileType::kDir;
      break;
    case S_IFLNK:
      fi.type = FileType::kSymlink;
      break;
    case S_IFSOCK:
      fi.type = FileType::kSocket;
      break;
    case S_IFIFO:
      fi.type = FileType::kFifo;
      break;
    case S_IFCHR:
      fi.type = FileType::kCharDevice;
      break;
    case S_IFBLK:
      fi.type = FileType::kBlockDevice;
      break;
    default:
      fi.type = FileType::kOther;
      break;
  }
  fi.perm = uint32_t(st.st_mode & 07777);
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.size = int64_t(st.st_size);
  fi.mtime = FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  fi.dev = uint64_t(st.st_dev);
  fi.ino = uint64_t(st.st_ino);
  return fi;
}

}  // namespace

Result<FileInfo> Stat(std::string_view path) {
  // A string_view need not end in a NUL byte, which the C call requires, hence the copy.
  std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return toInfo(st);
}

Result<FileInfo> Lstat(std::string_view path) {
  std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    return Fail(PathError("lstat", path, errno));
  }
  return toInfo(st);
}

Result<FileInfo> Fstat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SyscallError("fstat", errno));
  return toInfo(st);
}

Result<std::string> ReadFile(std::string_view path, int64_t limit) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  UniqueFd closer(fd);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    // Counts the bytes really read instead of asking for the size first, so a file that grows
    // meanwhile is still held to the limit. With limit 100000, after a first read of 65536 a
    // second of 34464 is accepted and one of 34465 fails.
    if (limit >= 0 && int64_t(out.size()) + n > limit) {
      return Fail(Errorf("read %s: larger than %d bytes: %w", path, limit,
                         ErrTooLarge));
    }
    out.append(buf, size_t(n));
  }
  return out;
}

Error WriteFileAtomic(std::string_view path, std::string_view data,
                      mode_t mode) {
  // The temporary file sits in the target's folder because rename cannot cross file systems. For
  // "/etc/app.conf" the template is "/etc/.app.conf.tmp-XXXXXX"; mkostemp replaces the X's in
  // place, so tmp then holds the real name.
  std::string tmp = Join({Dir(path), "." + Base(path) + ".tmp-XXXXXX"});
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", tmp, errno);
  UniqueFd closer(fd);
  // The argument is built before the body runs, so errno is read before unlink can change it. Used
  // only until the rename succeeds, since tmp is gone after that.
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return e;
  };
  // mkostemp creates the file as 0600, so the wanted mode is set before the file appears under
  // `path`.
  if (::fchmod(fd, mode) != 0) return fail(PathError("chmod", tmp, errno));
  if (Error e = WriteAll(Context(), fd, data, {}, tmp)) return fail(e);
  // The data must be on disk before the rename, or a crash could leave `path` naming an empty or
  // partial file.
  if (::fsync(fd) != 0) return fail(PathError("sync", tmp, errno));
  // release empties closer first, so its destructor cannot close the same number twice. A close
  // error still stops the replacement.
  if (::close(closer.release()) != 0) {
    return fail(PathError("close", tmp, errno));
  }
  std::string p(path);
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int e = errno;
    return fail(Error::Wrap(
        Sprintf("rename %s %s: %s", tmp, path, ErrnoText(e)), ErrnoError(e)));
  }
  // The rename is durable only once the folder's entry is on disk.
  std::string dir = Dir(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on an error means the new content is already in place and only its durability is in
  // doubt; the old file is not restored.
  if (dfd < 0) return PathError("open", dir, errno);
  UniqueFd dcloser(dfd);
  // EINVAL means the file system cannot fsync a folder, which is accepted.
  if (::fsync(dfd) != 0 && errno != EINVAL) {
    return PathError("sync", dir, errno);
  }
  return Error();
}

Error MkdirAll(std::string_view path, mode_t mode) {
  // Stat follows links, so a link to a folder counts as an existing folder.
  if (auto st = Stat(path)) {
    if (st->IsDir()) return Error();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Finds the parent in the text: skip trailing slashes, then the last element. For "/a/b/", i is
  // 4 and j is 3, so the parent is the first 2 bytes, "/a". With j at 0 or 1 ("x", "/x") there is
  // no parent to create.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') i--;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') j--;
  if (j > 1) {
    if (Error e = MkdirAll(path.substr(0, j - 1), mode)) return e;
  }
  std::string p(path);
  if (::mkdir(p.c_str(), mode) != 0) {
    // Another process may have made the folder since the Stat above, which counts as success. The
    // errno is saved because Lstat may overwrite it.
    int e = errno;
    auto st = Lstat(path);
    if (st && st->IsDir()) return Error();
    return PathError("mkdir", path, e);
  }
  return Error();
}

Error Chmod(std::string_view path, mode_t mode) {
  std::string p(path);
  if (::chmod(p.c_str(), mode) != 0) return PathError("chmod", path, errno);
  return Error();
}

Error Remove(std::string_view path) {
  std::string p(path);
  if (::unlink(p.c_str()) == 0) return Error();
  int e = errno;
  if (::rmdir(p.c_str()) == 0) return Error();
  // Report the more telling of the two failures, as Go does.
  if (errno != ENOTDIR) e = errno;
  return PathError("remove", path, e);
}

Error Rename(std::string_view from, std::string_view to) {
  std::string f(from), t(to);
  if (::rename(f.c_str(), t.c_str()) != 0) {
    int e = errno;
    return Error::Wrap(Sprintf("rename %s %s: %s", from, to, ErrnoText(e)),
                       ErrnoError(e));
  }
  return Error();
}

Result<std::vector<std::string>> ListDir(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Fail(PathError("open", path, e));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      int e = errno;
      if (e != 0) {
        ::closedir(d);
        return Fail(PathError("readdirent", path, e));
      }
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r is the read position. dotdot is the length of the part of out that ".." may not remove: the
  // root slash, or leading ".." elements already kept.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // For "a/b/../c", out is "a/b" here and shrinks to "a", giving "a/c". In "../../x" out never
      // exceeds dotdot, so both ".." are kept; at the root neither branch applies and ".."
      // vanishes.
      if (out.size() > dotdot) {
        // Back up to the previous separator (it goes too).
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The root slash already in out serves as the separator before the first element of a rooted
      // path.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      for (; r < n && path[r] != '/'; r++) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  // As Go's os.Getwd: $PWD when it names the current folder, so a folder
  // reached through a symbolic link keeps the name the user knows it by.
  struct stat dot, pwd;
  std::string env = Getenv("PWD");
  if (IsAbs(env)) {
    if (::stat(".", &dot) != 0) return Fail(PathError("stat", ".", errno));
    // PWD is inherited text and may be stale, hence the comparison of device and inode. A PWD that
    // cannot be examined leads to getcwd, not to an error.
    if (::stat(env.c_str(), &pwd) == 0 && pwd.st_dev == dot.st_dev &&
        pwd.st_ino == dot.st_ino) {
      return Join({env, path});
    }
  }
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return Fail(SyscallError("getwd", errno));
  }
  return Join({buf, path});
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Skipping empty elements keeps {"", "b"} from becoming the absolute "/b".
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  // Cleaning the whole text lets ".." reach across elements: {"/a", "../b"} gives "/b".
  return Clean(joined);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path = path.substr(i + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept so that "/x" gives "/"; without it the text would be empty and clean to ".".
  // A trailing slash counts as an empty last element: "a/b/" gives "a/b".
  return Clean(path.substr(0, i + 1));
}

std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

std::optional<std::string> LookupEnv(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::string> HomeDir() {
  std::string home = Getenv("HOME");
  // Getenv gives "" for both unset and empty, so the two share this error.
  if (home.empty()) return Fail(Error::New("$HOME is not defined"));
  return home;
}

}  // namespace truvel
