// The attach command's output, which must never hold the command once it
// is told to end: a terminal that is not read (a paused pager, a stopped
// terminal) blocks writes for as long as it likes.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/writer.h"

namespace truvel::cli {

// Writes `data` to `fd` until ctx fires; once it has fired, a write still
// gets a moment (so that the line saying goodbye can go out) and then gives
// up. `fd` should be non-blocking (outputFd).
Error writeOut(const Context& ctx, int fd, std::string_view data);

// A descriptor of its own for the pipe or terminal on `fd`, non-blocking,
// so that a write can give up: the one `fd` names stays as it is, for the
// processes that share it. Fails for anything else (a file, a socket),
// whose writes end by themselves.
Result<UniqueFd> outputFd(int fd);

// A Writer on writeOut.
class outWriter : public Writer {
 public:
  // `ctx` must outlive the writer.
  outWriter(int fd, const Context& ctx) : fd_(fd), ctx_(ctx) {}
  Error Write(std::string_view data) override {
    return writeOut(ctx_, fd_, data);
  }

 private:
  int fd_;
  const Context& ctx_;
};

}  // namespace truvel::cli
