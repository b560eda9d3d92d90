// Finding and reaching the daemon's socket.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace truvel::daemonclient {

// TRUVEL_SOCKET when it is an absolute path; else
// $XDG_RUNTIME_DIR/truvel/daemon.sock when that is absolute; else
// <TMPDIR or /tmp>/truvel-<uid>/daemon.sock.
std::string DefaultSocket();

// Refuses a path that another user could have put there: it must be a
// socket itself (a symbolic link is not), owned by us, in a folder owned by
// us that neither group nor others may write.
truvel::Error checkSocket(std::string_view path);

// checkSocket, then a connection with a 2-second timeout. A missing socket
// and a failed connection wrap ErrDaemonNotRunning; a cancelled ctx gives
// its error; other refusals come back as checkSocket gave them.
Result<UniqueFd> dial(const Context& ctx, std::string_view path);

}  // namespace truvel::daemonclient
