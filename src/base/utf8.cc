/*
 * Converts between UTF-8 bytes and code points, and sorts code points into printable and space.
 * Decoding never fails outright: a bad byte yields kRuneError with size 1, so a caller that steps
 * by the size always moves on, which is how the rune count walks its input.
 */
#include "base/utf8.h"

#include <algorithm>
#include <iterator>

namespace truvel {

namespace {

struct Range {
  char32_t lo, hi;
};

// Must be in ascending order without overlaps, with both ends of a range included, since IsPrint
// runs a binary search on `lo`.
constexpr Range kPrint[] = {
#include "base/unicode_tables.inc"
};

}  // namespace

char32_t DecodeRune(std::string_view s, size_t i, size_t* size) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *size = 1;
  if (c < 0x80) return c;
  // The second byte's range depends on the first, which is what keeps out
  // overlong forms, surrogates and values past U+10FFFF.
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= s.size()) return false;
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  auto low = [&](size_t k) { return char32_t(s[i + k] & 0x3F); };
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *size = 2;
    return char32_t(c & 0x1F) << 6 | low(1);
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 a second byte below A0 would encode a value under U+0800, and after ED one above 9F
    // would give a surrogate.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      *size = 3;
      // For E2 82 AC this is 0x2000 | 0x80 | 0x2C = U+20AC.
      return char32_t(c & 0x0F) << 12 | low(1) << 6 | low(2);
    }
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After F0 a second byte below 90 would encode a value under U+10000; after F4 one above 8F
    // would pass U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      *size = 4;
      return char32_t(c & 0x07) << 18 | low(1) << 12 | low(2) << 6 | low(3);
    }
  }
  // The size is still 1 here, so a truncated E2 82 decodes as two separate errors.
  return kRuneError;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    size_t size;
    DecodeRune(s, i, &size);
    i += size;
  }
  return n;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts after `r`; only the one before it can hold `r`, if there is
  // one.
  auto it =
      std::upper_bound(std::begin(kPrint), std::end(kPrint), r,
                       [](char32_t v, const Range& g) { return v < g.lo; });
  return it != std::begin(kPrint) && r <= std::prev(it)->hi;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace truvel
