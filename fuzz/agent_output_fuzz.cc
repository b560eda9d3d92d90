// The claude and codex output parsers over any output: a result is done or
// blocked, its text is trimmed and kept within the answer's limit (cut
// with the truncation note past it), and the same output gives the same
// result again.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "check.h"
#include "drivers/claude.h"
#include "drivers/codex.h"
#include "drivers/shorten.h"

using namespace truvel;
using namespace truvel::drivers;
using truvel::fuzz::Check;

namespace {

void CheckResult(const truvel::Result<drivers::Result>& r,
                 const truvel::Result<drivers::Result>& again) {
  Check(r.has_value() == again.has_value(), "a parse is not repeatable");
  if (!r) {
    Check(r.error().message() == again.error().message(),
          "a parse fails otherwise the second time");
    return;
  }
  Check(*r == *again, "a parse gives another result the second time");
  Check(r->Kind == "done" || r->Kind == "blocked",
        "a result is neither done nor blocked");
  const std::string& t = r->Text;
  if (t.size() > kMaxAnswer) {
    Check(t.size() == kMaxAnswer + kTruncationNote.size() &&
              std::string_view(t).ends_with(kTruncationNote),
          "a long text is not cut at the limit with the note");
  } else {
    Check(TrimSpace(t) == t, "a text is not trimmed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  CheckResult(parseClaude(out), parseClaude(out));
  CheckResult(parseCodex(out, "resume-1"), parseCodex(out, "resume-1"));
  return 0;
}
