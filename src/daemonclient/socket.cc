/*
 * Chooses the path of the daemon's Unix socket from the environment and connects to it. The
 * connection is tried only after checkSocket has accepted the file and its folder, and each kind
 * of failure gets its own error.
 */
#include "daemonclient/socket.h"

#include <unistd.h>

#include <chrono>

#include "base/format.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/unix_socket.h"
#include "daemonclient/errors.h"

namespace truvel::daemonclient {

std::string DefaultSocket() {
  std::string s = Getenv("TRUVEL_SOCKET");
  if (!s.empty() && s[0] == '/') return s;
  std::string run = Getenv("XDG_RUNTIME_DIR");
  if (!run.empty() && run[0] == '/')
    return Join({run, "truvel", "daemon.sock"});
  std::string tmp = Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  // With none of the variables set, uid 1000 gets /tmp/truvel-1000/daemon.sock.
  return Join({tmp, Sprintf("truvel-%d", int64_t(::getuid())), "daemon.sock"});
}

truvel::Error checkSocket(std::string_view path) {
  // Lstat describes a link itself, which is then no socket; Stat below follows a link to the
  // folder.
  auto fi = Lstat(path);
  if (!fi) return fi.error();
  if (fi->type != FileType::kSocket) {
    return Errorf("%s: not a Unix socket", path);
  }
  uint32_t me = ::getuid();
  if (fi->uid != me) {
    return Errorf("%s: owned by uid %d, not by you (uid %d); refusing it", path,
                  fi->uid, me);
  }
  std::string dir = Dir(path);
  auto di = Stat(dir);
  if (!di) return di.error();
  if (di->uid != me) {
    return Errorf("%s: owned by uid %d, not by you; refusing its socket", dir,
                  di->uid);
  }
  // 022 are the write bits of group and others: 0755 passes, 0775 does not.
  if (di->perm & 022) {
    return Errorf(
        "%s: mode %04o lets others replace the socket (the daemon makes it "
        "0700)",
        dir, di->perm & 0777);
  }
  return {};
}

Result<UniqueFd> dial(const Context& ctx, std::string_view path) {
  if (truvel::Error e = checkSocket(path)) {
    if (IsNotExist(e)) {
      return Fail(Errorf("%w (%s: no socket)", ErrDaemonNotRunning, path));
    }
    return Fail(e);
  }
  auto fd = DialUnix(ctx, path, std::chrono::seconds(2));
  if (fd) return fd;
  // A cancelled dial fails as well, so this comes before the failure is worded as a daemon that is
  // not running.
  if (ctx.Done()) return Fail(ctx.Err());
  // Written as the connection error reads elsewhere on this system:
  // "dial unix <path>: connect: <reason>".
  std::string why;
  if (int code = ErrnoOf(fd.error())) {
    why = Sprintf("dial unix %s: connect: %s", path, ErrnoText(code));
  } else if (Is(fd.error(), ErrTimeout)) {
    why = Sprintf("dial unix %s: i/o timeout", path);
  } else {
    why = fd.error().message();
  }
  return Fail(Errorf("%w (%s)", ErrDaemonNotRunning, why));
}

}  // namespace truvel::daemonclient
