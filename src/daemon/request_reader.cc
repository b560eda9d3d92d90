#include "daemon/request_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace truvel::daemon {

std::optional<size_t> RequestReader::scan() {
  // A line feed ends the request in every mode: inside a string it is not
  // JSON anyway, and a broken line is answered at once.
  const size_t from = pos_;
  const void* nl = pos_ < buf_.size() ? std::memchr(buf_.data() + pos_, '\n',
                                                    buf_.size() - pos_)
                                      : nullptr;
  const size_t line_end =
      nl ? size_t(static_cast<const char*>(nl) - buf_.data()) : buf_.size();
  pos_ = line_end;
  if (mode_ == Mode::kStart) {
    size_t i = from;
    while (i < line_end &&
           (buf_[i] == ' ' || buf_[i] == '\t' || buf_[i] == '\r')) {
      i++;
    }
    if (i < line_end) {
      mode_ = buf_[i] == '{' || buf_[i] == '[' ? Mode::kValue : Mode::kLine;
    }
  }
  if (mode_ == Mode::kValue) {
    auto done = value_.Scan(std::string_view(buf_).substr(0, line_end));
    if (!done) {
      // Not JSON: the request ends at the fault, to be answered at once.
      return std::min(value_.end() + 1, line_end);
    }
    if (*done) return value_.end();
  }
  if (nl) return line_end;
  return std::nullopt;
}

Result<std::string> RequestReader::Read(const Context& ctx, Deadline deadline) {
  for (;;) {
    if (auto n = scan(); n) return buf_.substr(0, *n);
    if (buf_.size() > max_) return Fail(ErrLineTooLong);
    std::array<char, 4096> chunk;
    auto got = ReadSome(ctx, fd_, std::span<char>(chunk), deadline);
    if (!got) {
      if (Is(got.error(), ErrEOF) && !buf_.empty()) return buf_;
      return Fail(got.error());
    }
    buf_.append(chunk.data(), *got);
  }
}

}  // namespace truvel::daemon
