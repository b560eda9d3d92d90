// Every record of the daemon socket: what Unmarshal reads, Marshal writes
// in text that Unmarshal reads to the same record, written the same again.
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "check.h"
#include "daemonclient/protocol.h"

using namespace truvel;
using namespace truvel::daemonclient;
using truvel::fuzz::Check;

namespace {

// Takes one record type through read, write, read and write. The comparison is between the two
// written texts, so T needs no equality of its own.
template <class T>
void roundTrip(std::string_view text) {
  auto v = Unmarshal<T>(text);
  // Refused text ends the run quietly; the round trip is promised just for text that was accepted.
  if (!v) return;
  std::string once = Marshal(*v);
  auto back = Unmarshal<T>(once);
  Check(back.has_value(), "a written record does not read back");
  Check(Marshal(*back) == once, "a record reads back as another");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without this, data[0] would be read out of bounds and size - 1 would wrap.
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using F = void (*)(std::string_view);
  static constexpr F kRecords[] = {
      roundTrip<Request>,
      roundTrip<Response>,
      roundTrip<Event>,
      roundTrip<Turn>,
      roundTrip<SessionsPutRequest>,
      roundTrip<History>,
      roundTrip<SessionInfo>,
      roundTrip<PublishRequest>,
      roundTrip<SessionRequest>,
      roundTrip<NATSInfo>,
      roundTrip<Status>,
      roundTrip<Published>,
      roundTrip<PullRequest>,
      roundTrip<Sender>,
      roundTrip<AckRequest>,
      roundTrip<SessionsGetRequest>,
      roundTrip<Archived>,
      roundTrip<ArchivedSession>,
  };
  // The first byte picks the record type: with 18 entries, 17 gives ArchivedSession and 18 gives
  // Request again. Adding an entry changes the divisor, so saved inputs may then reach another
  // type.
  kRecords[data[0] % std::size(kRecords)](text);
  return 0;
}
