// What the fuzz targets share: an invariant check that stops the run with
// the broken invariant's name, so that libFuzzer keeps the input, and the
// small readings of an input that several targets make.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace truvel::fuzz {

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The pieces of `s` between the bytes `sep` (empty pieces kept).
inline std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

// Whether `s` is well-formed UTF-8 (a literal U+FFFD counts as well formed).
inline bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = DecodeRune(s, i, &n);
    if (r == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

}  // namespace truvel::fuzz
