// The inbox payload: what FromJson reads, ToJson writes in text that reads
// back to the same payload.
#include <cstdint>
#include <string_view>

#include "check.h"
#include "config/inbox.h"

using namespace truvel;
using truvel::config::Inbox;
using truvel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto in = Inbox::FromJson(text);
  if (!in) return 0;
  std::string once = DumpCompact(in->ToJson());
  auto back = Inbox::FromJson(once);
  Check(back.has_value(), "a written payload does not read back");
  Check(*back == *in, "a payload reads back as another");
  return 0;
}
