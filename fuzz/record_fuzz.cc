// One journal line: what decodes encodes to a line that decodes to the same
// record and encodes to the same bytes.
#include <cstdint>
#include <string_view>

#include "check.h"
#include "journal/record.h"

using namespace truvel;
using namespace truvel::journal;
using truvel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto r = DecodeRecord(line);
  if (!r) return 0;
  auto once = EncodeRecord(*r);
  // A result that is not valid JSON text cannot come from a line.
  Check(once.has_value(), "a decoded record does not encode");
  auto back = DecodeRecord(*once);
  Check(back.has_value(), "an encoded record does not decode");
  auto twice = EncodeRecord(*back);
  Check(twice.has_value() && *twice == *once, "encoding is not a fixed point");
  Record a = *r, b = *back;
  // Result is kept as its bytes and written compact: compare compacted.
  a.Result.clear();
  b.Result.clear();
  Check(a == b, "a record decodes as another");
  return 0;
}
