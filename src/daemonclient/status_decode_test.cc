// The tree-free reading of a status answer against the general decoder:
// whatever it takes, it reads exactly as the general decoder does, and
// what it does not take (escapes, folded or repeated keys, other records,
// faults) is left to it.
#include "daemonclient/status_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace truvel::daemonclient {
namespace {

std::string Big(int n) {
  Response r;
  r.OK = true;
  r.Status = Status{.Version = "v0.2.0",
                    .Pid = 4242,
                    .Network = "embedded",
                    .Tenant = "t",
                    .Person = "ann",
                    .LastError = "tab\there \"quoted\" back\\slash",
                    .NATS = {.URL = "embedded", .Connected = true}};
  for (int i = 0; i < n; i++) {
    std::string seat = "seat" + std::to_string(i);
    r.Status->Sessions.push_back(SessionInfo{
        .ID = "ss_" + std::to_string(i),
        .Scope = "seat",
        .Tenant = "t",
        .Pid = -i,
        .SPIFFEID = "spiffe://local/seat/" + seat,
        .Socket = "/run/sessions/" + seat + ".sock",
        .Started = FromUnixNano(int64_t(1767225600) * 1000000000 + i * 7),
        .Seat = seat,
        .Env = "dev",
        .Inbox = "seats.dev." + seat + ".inbox",
        .SeatNATS = NATSInfo{.URL = "embedded", .Connected = i % 2 == 0}});
  }
  return Marshal(r);
}

TEST(StatusDecode, ReadsWhatItTakesAsTheGeneralDecoderDoes) {
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {Big(0), true},
      {Big(3), true},
      {R"({"ok":false,"error":"no","code":"unavailable"})", true},
      // Ours beside the record, unknown keys, nulls, spaces.
      {R"( { "ok" : true , "status" : {"version":"v","env":"local",)"
       R"("x":[1,{"y":null}],"person":null,"sessions":[]} } )",
       true},
      {R"({"ok":true,"status":{"sessions":[{"seat_nats":null}]}})", false},
      {R"({"ok":true,"status":{"version":"v\u00e9"}})", false},
      {"{\"ok\":true,\"status\":{\"version\":\"v\xc3\xa9\"}}", false},
      {R"({"OK":true,"status":{}})", false},
      {R"({"ok":true,"status":{"pid":1,"pid":2}})", false},
      {R"({"ok":true,"status":{"pid":1.5}})", false},
      {R"({"ok":true,"status":{"pid":"1"}})", false},
      {R"({"ok":true,"events":[]})", false},
      {R"({"ok":true,"status":{}} x)", false},
      {R"({"ok":true,"status":{"sessions":[{"started":"yesterday"}]}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto fast = DecodeStatusAnswer(c.text);
    ASSERT_EQ(fast.has_value(), c.taken);
    if (!fast) continue;
    auto slow = Unmarshal<Response>(c.text);
    ASSERT_TRUE(slow) << slow.error().message();
    EXPECT_EQ(Marshal(*fast), Marshal(*slow));
  }
}

}  // namespace
}  // namespace truvel::daemonclient
