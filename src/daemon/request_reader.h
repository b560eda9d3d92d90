// Reads the one request of a connection: a line, or a JSON object or list
// as soon as it is complete, so that a caller who sends its request
// without the final line feed (and waits) is still answered.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json_token.h"

namespace truvel::daemon {

class RequestReader {
 public:
  // `fd` is not owned and must stay open while the reader is used.
  RequestReader(int fd, size_t max_size) : fd_(fd), max_(max_size) {}
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // The request's text: what comes before the first line feed, or, when
  // the text begins with '{' or '[' (after blanks), the value up to its
  // closing bracket if that comes first. At the end of the input, what
  // was sent; ErrEOF when nothing was. ErrLineTooLong past `max_size`
  // bytes. On a timeout or cancellation what was read is kept, so the
  // call may be repeated.
  Result<std::string> Read(const Context& ctx, Deadline deadline = {});

 private:
  // The length of the request in buf_ once it is complete.
  std::optional<size_t> scan();

  int fd_;
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;  // scanned up to here
  enum class Mode { kStart, kLine, kValue } mode_ = Mode::kStart;
  JsonValueEnd value_;
};

}  // namespace truvel::daemon
