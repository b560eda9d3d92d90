#include "daemon/request_reader.h"

#include <array>
#include <span>

namespace truvel::daemon {

std::optional<size_t> RequestReader::scan() {
  for (; pos_ < buf_.size(); pos_++) {
    char c = buf_[pos_];
    // A line feed ends the request in every mode: inside a string it is
    // not JSON anyway, and a broken line is answered at once.
    if (c == '\n') return pos_;
    switch (mode_) {
      case Mode::kStart:
        if (c == '{' || c == '[') {
          mode_ = Mode::kValue;
          depth_ = 1;
        } else if (c != ' ' && c != '\t' && c != '\r') {
          mode_ = Mode::kLine;
        }
        break;
      case Mode::kLine:
        break;
      case Mode::kValue:
        if (in_string_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          depth_++;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          return pos_ + 1;
        }
        break;
    }
  }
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
