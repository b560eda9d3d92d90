#include "drivers/shorten.h"

#include <cstdint>

namespace truvel::drivers {

std::string CutWithNote(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += kTruncationNote;
  return out;
}

std::string ShortenEllipsis(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += "\u2026";
  return out;
}

std::string TailEllipsis(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out = "\u2026";
  out += s.substr(s.size() - n);
  return out;
}

namespace {

// The white space rune that starts at s[i] and its length, or 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  // Decode one UTF-8 rune (invalid bytes are not space).
  uint32_t r = 0;
  size_t len = 0;
  if ((c & 0xE0) == 0xC0) {
    r = c & 0x1F;
    len = 2;
  } else if ((c & 0xF0) == 0xE0) {
    r = c & 0x0F;
    len = 3;
  } else {
    return 0;  // four-byte runes hold no white space
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    r = (r << 6) | (d & 0x3F);
  }
  // An overlong form is no rune at all (Go decodes it as U+FFFD).
  if (r < (len == 2 ? 0x80u : 0x800u)) return 0;
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return len;
    default:
      return (r >= 0x2000 && r <= 0x200A) ? len : 0;
  }
}

// The length of the white space rune that ends at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; len++) {
    size_t start = end - len;
    unsigned char c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) == 0x80) continue;  // inside a rune: look further back
    return spaceAt(s, start) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = spaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = spaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

}  // namespace truvel::drivers
