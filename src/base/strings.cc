#include "base/strings.h"

#include <algorithm>

#include "base/utf8.h"

namespace truvel {

namespace {

// The rune that ends s[begin, end) and where it starts, as Go's
// utf8.DecodeLastRuneInString finds it: a sequence that does not decode to
// exactly the bytes up to `end` is one invalid byte.
size_t lastRune(std::string_view s, size_t begin, size_t end, char32_t* r) {
  s = s.substr(0, end);
  auto runeStart = [&](size_t i) {
    return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
  };
  long start = long(end) - 1;
  if (static_cast<unsigned char>(s[size_t(start)]) < 0x80) {
    *r = char32_t(s[size_t(start)]);
    return size_t(start);
  }
  long lim = std::max(long(begin), long(end) - 4);
  for (start--; start >= lim; start--) {
    if (runeStart(size_t(start))) break;
  }
  if (start < long(begin)) start = long(begin);
  size_t size;
  *r = DecodeRune(s, size_t(start), &size);
  if (size_t(start) + size != end) {
    *r = kRuneError;
    return end - 1;
  }
  return size_t(start);
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t size;
    char32_t r = DecodeRune(s, b, &size);
    if (r == kRuneError && size == 1) break;
    if (!IsSpace(r)) break;
    b += size;
  }
  size_t e = s.size();
  while (e > b) {
    char32_t r;
    size_t start = lastRune(s, b, e, &r);
    if (!IsSpace(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace truvel
