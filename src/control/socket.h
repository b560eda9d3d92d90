// Where the control socket lives, and the checks that keep another user
// from putting a socket of theirs in its place or talking through it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"

namespace truvel::control {

// $XDG_RUNTIME_DIR/truvel/runtime.sock when that variable is absolute;
// else <TMPDIR or /tmp>/truvel-<uid>/runtime.sock.
std::string DefaultSocket();

// "<path>: owned by uid N, not by you (uid M); refusing it" when `info`
// (the status of `path`) belongs to another user.
Error checkOwner(std::string_view path, const FileInfo& info);

// The folder (links followed) must be a folder of ours that neither group
// nor others may write.
Error checkDir(std::string_view dir);

// For clients, before dialling: `path` must be a socket (not a link to
// one) of ours in a folder that passes checkDir. A missing path gives the
// not-exist error unchanged (IsNotExist holds).
Error CheckSocket(std::string_view path);

// The connected peer must run as this process's user.
Error peerIsUs(int fd);

// A listening control socket. The socket file is removed when it closes
// (if it is still the one this listener made). Safe to Close from another
// thread while Accept waits.
class Listener {
 public:
  Listener(UniqueFd fd, std::string path, FileInfo made);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Waits for a connection; ErrListenerClosed once Close was called, ctx's
  // error when ctx fires first.
  Result<UniqueFd> Accept(const Context& ctx);

  // Stops accepting (a waiting Accept returns), closes the socket and
  // removes its file. Idempotent.
  void Close();

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const FileInfo made_;
  std::pair<Context, CancelFunc> stop_;
  std::mutex mu_;
  std::condition_variable idle_;
  UniqueFd fd_;    // guarded by mu_
  int users_ = 0;  // Accept calls using fd_; guarded by mu_
  bool closed_ = false;
};

// The error of an Accept on a closed listener:
// "use of closed network connection".
extern const Error ErrListenerClosed;

// Prepares `path` (an absolute path) and listens on it: the folder is made
// (0700) and checked; a socket of ours that nobody answers on is replaced;
// anything else there is refused. The socket file gets mode 0600.
Result<std::unique_ptr<Listener>> Listen(std::string_view path);

}  // namespace truvel::control
