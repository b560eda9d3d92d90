// The control socket's lines, each line of the input read as a request and
// as an event: what reads writes back as one line, free of the characters
// that must go escaped, which reads again to the same record.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "control/protocol.h"

using namespace truvel;
using truvel::fuzz::Check;

namespace {

template <class Decode>
void RoundTrip(std::string_view line, Decode decode) {
  auto r = decode(line);
  if (!r) return;
  const std::string once = control::EncodeLine(*r);
  Check(!once.empty() && once.back() == '\n' &&
            once.find('\n') == once.size() - 1,
        "a record is not written as one line");
  Check(once.find_first_of("<>&") == std::string::npos,
        "a written line holds <, > or & unescaped");
  Check(fuzz::ValidUTF8(once), "a written line is not UTF-8");
  auto back = decode(std::string_view(once).substr(0, once.size() - 1));
  Check(back.has_value(), "a written line does not read back");
  Check(control::EncodeLine(*back) == once,
        "a written line reads back as another record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view line : fuzz::Split(in, '\n')) {
    RoundTrip(line,
              [](std::string_view l) { return control::DecodeRequest(l); });
    RoundTrip(line, [](std::string_view l) { return control::DecodeEvent(l); });
  }
  return 0;
}
