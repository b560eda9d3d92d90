// Every record of the daemon socket: what Unmarshal reads, Marshal writes
// in text that Unmarshal reads to the same record, written the same again.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "daemonclient/protocol.h"

using namespace truvel;
using namespace truvel::daemonclient;
using truvel::fuzz::Check;

namespace {

template <class T>
void roundTrip(std::string_view text) {
  auto v = Unmarshal<T>(text);
  if (!v) return;
  std::string once = Marshal(*v);
  auto back = Unmarshal<T>(once);
  Check(back.has_value(), "a written record does not read back");
  Check(Marshal(*back) == once, "a record reads back as another");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      roundTrip<Request>(text);
      break;
    case 1:
      roundTrip<Response>(text);
      break;
    case 2:
      roundTrip<Event>(text);
      break;
    case 3:
      roundTrip<Turn>(text);
      break;
    case 4:
      roundTrip<SessionsPutRequest>(text);
      break;
    case 5:
      roundTrip<History>(text);
      break;
    case 6:
      roundTrip<SessionInfo>(text);
      break;
    default:
      roundTrip<PublishRequest>(text);
      break;
  }
  return 0;
}
