// Sizes as a manifest writes them: 4G, 512M, 1048576.
#include <cstdint>
#include <string>

#include "config/internal.h"
#include "config/manifest.h"

namespace truvel::config {

Result<int64_t> ParseSize(std::string_view text) {
  std::string digits, suffix;
  if (!RE2::FullMatch(text, patterns().size, &digits, &suffix)) {
    return Fail(Error::New("bytes, or a number with K, M, G or T, such as 4G"));
  }
  int shift = 0;
  if (suffix == "K") shift = 10;
  if (suffix == "M") shift = 20;
  if (suffix == "G") shift = 30;
  if (suffix == "T") shift = 40;
  // 13 digits fit in 64 bits; the bound keeps every size well inside them.
  int64_t n = std::stoll(digits);
  if (n > (int64_t(1) << 62) >> shift) return Fail(Error::New("too large"));
  return n << shift;
}

}  // namespace truvel::config
