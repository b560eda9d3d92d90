// Unix-domain stream sockets: dial with a timeout, listen, accept, and the
// peer's credentials.
//
// Every socket made here is O_CLOEXEC and O_NONBLOCK (use io.h to read and
// write it). Errors read as Go's net package writes them, naming the step,
// the path and the system call, and carry fs.h's Errno so that callers can
// tell ENOENT / ECONNREFUSED apart (ErrnoOf):
//   "dial unix <path>: connect: <errno text>"   e.g. "dial unix /x/y.sock:
//                                        connect: no such file or directory"
//   "dial unix <path>: i/o timeout"    (wraps ErrTimeout)
//   "dial unix <path>: context canceled" (wraps ctx.Err())
//   "dial unix <path>: invalid argument" (a path too long for a socket)
//   "listen unix <path>: bind: <errno text>" (or "listen: ", "socket: ")
//   "accept: <errno text>"
//   "peer credentials: <errno text>"
#pragma once

#include <sys/types.h>

#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"

namespace truvel {

// Connects to the socket at `path`, giving up after `timeout` (none when
// zero or negative) or when ctx fires.
Result<UniqueFd> DialUnix(const Context& ctx, std::string_view path,
                          Duration timeout);

// Binds and listens at `path`. An existing file there is an error (EADDRINUSE):
// removing a stale socket, and setting its mode, are the caller's decisions.
Result<UniqueFd> ListenUnix(std::string_view path, int backlog = 128);

// Waits for and accepts one connection on a listening socket; ctx.Err() when
// ctx fires first.
Result<UniqueFd> Accept(const Context& ctx, int listen_fd);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The credentials of the process at the other end of a connected socket,
// as they were when it connected (SO_PEERCRED).
Result<PeerCredentials> PeerCred(int fd);

// A connected pair of Unix stream sockets.
Result<std::pair<UniqueFd, UniqueFd>> UnixSocketPair();

}  // namespace truvel
