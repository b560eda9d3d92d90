// Seat manifests: any bytes parse or fail without harm, and the same bytes
// always give the same answer.
#include <cstdint>
#include <string_view>

#include "check.h"
#include "config/manifest.h"

using namespace truvel;
using truvel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = config::Parse(text);
  auto b = config::Parse(text);
  Check(a.has_value() == b.has_value(), "the same bytes parse otherwise");
  if (!a) Check(a.error().message() == b.error().message(), "errors differ");
  return 0;
}
