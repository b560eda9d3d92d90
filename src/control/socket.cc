/*
 * Chooses the control socket's path, opens a listener on it and turns away files, folders and
 * peers that belong to another user. Listen checks the folder, clears a dead socket, binds, and
 * hands the descriptor and the new file's identity to a Listener. Accept and Close then share fd_,
 * users_ and closed_ under mu_. Close wakes waiting calls through stop_ and keeps the descriptor
 * open until users_ is zero.
 */
#include "control/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/format.h"
#include "base/unix_socket.h"

namespace truvel::control {

const Error ErrListenerClosed = Error::New("use of closed network connection");

std::string DefaultSocket() {
  std::string run = Getenv("XDG_RUNTIME_DIR");
  if (!run.empty() && run[0] == '/') {
    return Join({run, "truvel", "runtime.sock"});
  }
  std::string tmp = Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return Join(
      {tmp, Sprintf("truvel-%d", uint64_t(::getuid())), "runtime.sock"});
}

Error checkOwner(std::string_view path, const FileInfo& info) {
  uint32_t me = ::getuid();
  if (info.uid != me) {
    return Errorf("%s: owned by uid %d, not by you (uid %d); refusing it", path,
                  info.uid, me);
  }
  return {};
}

Error checkDir(std::string_view dir) {
  auto fi = Stat(dir);
  if (!fi) return fi.error();
  if (!fi->IsDir()) return Errorf("%s: not a directory", dir);
  if (Error e = checkOwner(dir, *fi)) return e;
  // 022 are the write bits of group and others: 0755 passes, while 0775 leaves 020 and is refused.
  if (fi->perm & 022) {
    return Errorf("%s: mode %04o lets others replace the socket; chmod 0700",
                  dir, fi->perm & 0777);
  }
  return {};
}

Error CheckSocket(std::string_view path) {
  auto fi = Lstat(path);
  if (!fi) return fi.error();
  if (fi->type != FileType::kSocket) {
    return Errorf("%s: not a Unix socket", path);
  }
  if (Error e = checkOwner(path, *fi)) return e;
  return checkDir(Dir(path));
}

Error peerIsUs(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  // The domain is checked first because the uid comparison below means something only for a Unix
  // socket.
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 ||
      domain != AF_UNIX) {
    return Error::New("not a Unix connection");
  }
  auto cred = PeerCred(fd);
  if (!cred) return cred.error();
  if (cred->uid != ::getuid()) {
    return Errorf("peer uid %d is not this user", uint64_t(cred->uid));
  }
  return {};
}

Listener::Listener(UniqueFd fd, std::string path, FileInfo made)
    : path_(std::move(path)),
      made_(made),
      stop_(WithCancel(Context())),
      fd_(std::move(fd)) {}

Listener::~Listener() { Close(); }

Result<UniqueFd> Listener::Accept(const Context& ctx) {
  int fd;
  {
    std::lock_guard l(mu_);
    if (closed_) return Fail(ErrListenerClosed);
    // Counted before mu_ is released for the wait. Without it Close could close the descriptor
    // under a running accept, and its number could be reused.
    users_++;
    fd = fd_.get();
  }
  // Either the caller's context or Close ends the wait.
  auto [both, cancel] = WithCancel(ctx);
  DoneHandle h = stop_.first.OnDone([c = cancel] { c(); });
  auto conn = truvel::Accept(both, fd);
  h.Reset();
  cancel();
  {
    std::lock_guard l(mu_);
    users_--;
  }
  idle_.notify_all();
  // A connection that was accepted just as Close came is still returned. Only a failure is turned
  // into ErrListenerClosed.
  if (!conn && stop_.first.Done()) return Fail(ErrListenerClosed);
  return conn;
}

void Listener::Close() {
  std::unique_lock l(mu_);
  if (closed_) return;
  closed_ = true;
  // Fires before the wait below, or an idle Accept would never return and users_ never reach zero.
  // The wait releases mu_, which Accept needs to count itself out.
  stop_.second();
  idle_.wait(l, [&] { return users_ == 0; });
  // Only our own file goes: another runtime may have replaced it since.
  auto li = Lstat(path_);
  if (li && li->dev == made_.dev && li->ino == made_.ino) (void)Remove(path_);
  fd_.reset();
}

Result<std::unique_ptr<Listener>> Listen(std::string_view path) {
  if (path.empty() || path[0] != '/') {
    return Fail(Errorf("control socket %q: not an absolute path", path));
  }
  std::string dir = Dir(path);
  if (Error e = MkdirAll(dir, 0700)) return Fail(e);
  if (Error e = checkDir(dir)) return Fail(e);
  if (auto li = Lstat(path); li) {
    if (li->type != FileType::kSocket) {
      return Fail(
          Errorf("%s: not a Unix socket; refusing to replace it", path));
    }
    if (Error e = checkOwner(path, *li)) return Fail(e);
    if (auto probe = DialUnix(Context(), path, std::chrono::seconds(1))) {
      return Fail(Errorf("%s: another truvel-runtime answers on it", path));
    }
    // Reached when nobody answered the probe. A file that vanished in the meantime is fine, as the
    // path is free either way.
    if (Error e = Remove(path); e && !IsNotExist(e)) return Fail(e);
  } else if (!IsNotExist(li.error())) {
    return Fail(li.error());
  }
  auto fd = ListenUnix(path);
  if (!fd) return Fail(fd.error());
  auto made = Lstat(path);
  if (!made) {
    fd->reset();
    return Fail(made.error());
  }
  auto ln =
      std::make_unique<Listener>(std::move(*fd), std::string(path), *made);
  if (Error e = Chmod(path, 0600)) {
    // The socket file exists by now, so Close is used to remove it along with the descriptor.
    ln->Close();
    return Fail(e);
  }
  return ln;
}

}  // namespace truvel::control
