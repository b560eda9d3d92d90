// Durations: what parses prints in text that parses to the same duration,
// and a sum out of range is an error, never a wrapped value.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "check.h"

using namespace truvel;
using truvel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto d = ParseDuration(s);
  if (!d) return 0;
  std::string text = FormatDuration(*d);
  auto back = ParseDuration(text);
  Check(back.has_value(), "a printed duration does not parse");
  Check(*back == *d, "a printed duration parses to another");
  // Parsing the parts one by one, their sum must not leave the range
  // where the whole parsed.
  __int128 sum = 0;
  bool neg = !s.empty() && s[0] == '-';
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+'))
    rest.remove_prefix(1);
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() &&
           (rest[j] == '.' || (rest[j] >= '0' && rest[j] <= '9')))
      j++;
    while (j < rest.size() &&
           !(rest[j] == '.' || (rest[j] >= '0' && rest[j] <= '9')))
      j++;
    auto part = ParseDuration(rest.substr(i, j - i));
    if (!part)
      return 0;  // a part of 1<<63 alone, as in "-9223372036854775808ns"
    sum += part->count();
    i = j;
  }
  if (neg) sum = -sum;
  Check(sum == __int128(d->count()), "parts do not add up to the whole");
  return 0;
}
