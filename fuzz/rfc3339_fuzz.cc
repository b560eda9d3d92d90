// RFC 3339 times: what parses is written, in every form and zone, as text
// that parses back (to the same instant for the nanosecond form).
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "check.h"

using namespace truvel;
using truvel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool zone = [] {
    // Fourteen hours ahead: the widest offset in use.
    ::setenv("TZ", "AAA-14", 1);
    ::tzset();
    return true;
  }();
  (void)zone;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto t = ParseRFC3339(s);
  if (!t) return 0;
  for (Zone z : {Zone::kLocal, Zone::kUTC}) {
    auto nano = ParseRFC3339(FormatRFC3339Nano(*t, z));
    Check(nano.has_value() && *nano == *t,
          "the nanosecond form reads otherwise");
    Check(ParseRFC3339(FormatRFC3339Milli(*t, z)).has_value(),
          "the millisecond form does not parse");
    Check(ParseRFC3339(FormatRFC3339(*t, z)).has_value(),
          "the seconds form does not parse");
  }
  return 0;
}
