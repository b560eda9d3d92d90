// File descriptors: the one owning handle (UniqueFd), the one blocking
// write-all loop, pipes and descriptor flags. Errors
// are fs.h's errno errors (ErrnoOf finds the errno).
//
// Every descriptor we open carries O_CLOEXEC, so that workers we spawn
// inherit only what is handed to them on purpose.
#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fs.h"

namespace truvel {

// Owns one descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the result.
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and owns `fd`.
  void reset(int fd = -1);
  // Closes now and reports close's error ("close: ..."); empty afterwards.
  Error Close();

 private:
  int fd_ = -1;
};

struct PipeFds {
  UniqueFd read;
  UniqueFd write;
};

// A pipe; both ends O_CLOEXEC, plus `flags` (e.g. O_NONBLOCK) on both.
Result<PipeFds> MakePipe(int flags = 0);

// Sets or clears FD_CLOEXEC / O_NONBLOCK on `fd`.
Error SetCloexec(int fd, bool on = true);
Error SetNonblock(int fd, bool on = true);

}  // namespace truvel
