/*
 * Wraps close, pipe2 and fcntl so that a failure comes back as an errno error naming the call;
 * reset is the exception and drops close's result.
 */
#include "base/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace truvel {

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held must not close it, or fd_ would name a closed number.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Error UniqueFd::Close() {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close fails: never retry.
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? Error() : SyscallError("close", errno);
}

Result<PipeFds> MakePipe(int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) {
    return Fail(SyscallError("pipe", errno));
  }
  return PipeFds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Error SetCloexec(int fd, bool on) {
  int f = ::fcntl(fd, F_GETFD);
  if (f < 0) return SyscallError("fcntl", errno);
  int nf = on ? (f | FD_CLOEXEC) : (f & ~FD_CLOEXEC);
  if (nf != f && ::fcntl(fd, F_SETFD, nf) < 0)
    return SyscallError("fcntl", errno);
  return {};
}

Error SetNonblock(int fd, bool on) {
  int f = ::fcntl(fd, F_GETFL);
  if (f < 0) return SyscallError("fcntl", errno);
  // These flags belong to the open file description, so descriptors duplicated from `fd` change
  // with it.
  int nf = on ? (f | O_NONBLOCK) : (f & ~O_NONBLOCK);
  if (nf != f && ::fcntl(fd, F_SETFL, nf) < 0)
    return SyscallError("fcntl", errno);
  return {};
}

}  // namespace truvel
