// A number no double holds is valid JSON: a permission request whose raw
// input carries one is read like any other, and chooses the same option.
// (The SDK of the scripted agent turns such numbers into null, so the
// request goes out as a raw line.)
#include "base/format.h"
#include "drivers/acp.h"
#include "drivers/acp_testutil.h"
#include "gtest/gtest.h"

namespace truvel::drivers {
namespace {

using acptest::AcpFixture;
using acptest::Recorder;

class AcpBigNumber : public AcpFixture {};

TEST_F(AcpBigNumber, RawInputOutOfADoublesRangeStillChoosesAnOption) {
  for (const char* n : {"1e300", "1e400", "-12e99999"}) {
    Make(Manifest());
    const std::string request = Sprintf(
        R"({"jsonrpc":"2.0","id":"big-1","method":"session/request_permission","params":{"sessionId":"s","toolCall":{"toolCallId":"c1","title":"Run it","kind":"execute","rawInput":{"n":%s}},"options":[{"optionId":"ao","name":"Allow","kind":"allow_once"}]}})",
        n);
    Json raw_step = Json::object();
    raw_step["raw"] = request;
    const std::string prompt = R"({"steps":[)" + DumpCompact(raw_step) + "]}";
    Recorder rec;
    auto got = Run("th-1", prompt, "", &rec);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    auto p = rec.Of("permission");
    ASSERT_EQ(p.size(), 1u) << n;
    EXPECT_EQ(p[0], (Event{.Type = "permission",
                           .Tool = "Run it",
                           .ToolKind = "execute",
                           .Input = Sprintf(R"({"n":%s})", n),
                           .Outcome = "selected ao (auto)"}))
        << n;
  }
}

}  // namespace
}  // namespace truvel::drivers
