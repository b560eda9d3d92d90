#include "cli/attach_out.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/fs.h"
#include "base/io.h"

namespace truvel::cli {
namespace {

// How long a write may still take once the command is ending.
constexpr Duration kGrace = std::chrono::milliseconds(300);

}  // namespace

Error writeOut(const Context& ctx, int fd, std::string_view data) {
  if (!ctx.Done()) return WriteAll(ctx, fd, data);
  return WriteAll(Context(), fd, data, SteadyClock::now() + kGrace);
}

Result<UniqueFd> outputFd(int fd) {
  struct stat was {};
  if (fstat(fd, &was) != 0) return Fail(SyscallError("fstat", errno));
  if (!S_ISFIFO(was.st_mode) && !S_ISCHR(was.st_mode)) {
    return Fail(Error::New("not a pipe or a terminal"));
  }
  // Opening the descriptor's /proc entry opens the same pipe or terminal
  // anew: the flags set here are this command's alone.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd own(
      ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!own) return Fail(SyscallError("open " + path, errno));
  struct stat is {};
  if (fstat(own.get(), &is) != 0 || is.st_dev != was.st_dev ||
      is.st_ino != was.st_ino || is.st_rdev != was.st_rdev) {
    return Fail(Error::New("not the same file"));
  }
  return own;
}

}  // namespace truvel::cli
