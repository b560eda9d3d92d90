/*
 * Trims white space and makes control characters visible, both working on UTF-8 bytes. TrimSpace
 * decodes forward from the front, then backward through lastRune, and returns a view into the
 * caller's text, which must therefore outlive the result. EscapeControls builds a new string in
 * one pass.
 */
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
  // A UTF-8 sequence has at most four bytes, so the search for its first byte goes no further
  // back.
  long lim = std::max(long(begin), long(end) - 4);
  for (start--; start >= lim; start--) {
    if (runeStart(size_t(start))) break;
  }
  if (start < long(begin)) start = long(begin);
  size_t size;
  *r = DecodeRune(s, size_t(start), &size);
  // For "x\x80" the search reaches x, whose size of 1 doesn't extend to end 2, so the last byte
  // alone is reported as invalid.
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
  // lastRune reads the byte before e, so the range must not be empty.
  while (e > b) {
    char32_t r;
    size_t start = lastRune(s, b, e, &r);
    if (!IsSpace(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string EscapeControls(std::string_view text, LineBreaks lines) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Zero at the end of the text, so a final lone 0xc2 is copied unchanged.
    unsigned char next =
        i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (lines == LineBreaks::kKeep && (c == '\n' || c == '\t')) {
      out.push_back(char(c));
    } else if (lines == LineBreaks::kJoin && c == '\n') {
      out += "; ";
    } else if (c < 0x20 || c == 0x7f) {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {  // C1 control
      out += {'\\', 'u', '0', '0', kHex[next >> 4], kHex[next & 15]};
      ++i;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

}  // namespace truvel
