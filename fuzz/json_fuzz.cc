// The JSON reader: what parses writes back and parses to the same value;
// every reader built on the tokenizer accepts exactly what ParseJson
// accepts; the raw finders pick the member the tree picks; a value read in
// pieces ends where it ends read whole.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_token.h"
#include "check.h"

using namespace truvel;
using truvel::fuzz::Check;
#define check Check

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = ParseJson(text, 200);
  auto raw = RawJson(text);
  auto compact = CompactJson(text);
  if (!j) {
    // Depth is the tree's own limit; anything else the tree refuses, the
    // raw readers refuse too (a number out of a double's range included).
    const std::string& m = j.error().message();
    if (m.find("exceeded max depth") == std::string::npos) {
      check(!raw && !compact, "raw readers accept what ParseJson refuses");
    }
    return 0;
  }
  check(raw.has_value() && compact.has_value(),
        "raw readers refuse what ParseJson accepts");

  // Re-encode and re-parse to the same value; the writer is a fixed point.
  std::string once = DumpCompact(*j);
  auto again = ParseJson(once, 200);
  check(again.has_value(), "written text does not parse");
  check(*again == *j, "written text parses to another value");
  // A float -0 is written "-0", which reads as the integer 0 (the same
  // value): from the second writing on the bytes stay.
  std::string twice = DumpCompact(*again);
  auto third = ParseJson(twice, 200);
  check(third.has_value() && DumpCompact(*third) == twice,
        "writing is not a fixed point");
  auto recompact = ParseJson(*compact, 200);
  check(recompact.has_value() && *recompact == *j,
        "compacted text parses to another value");
  auto indented = IndentJson(text);
  check(indented.has_value(), "IndentJson refuses valid JSON");
  auto reindented = ParseJson(*indented, 200);
  check(reindented.has_value() && *reindented == *j,
        "indented text parses to another value");

  // The raw members of an object pick, name by name, what the tree picks.
  if (j->is_object()) {
    auto members = RawMembers(text);
    check(members.has_value(), "RawMembers refuses an object");
    for (const RawMember& m : *members) {
      const RawMember* picked = RawFind(*members, m.key);
      const Json* tree = JsonFind(*j, m.key);
      check(picked != nullptr && tree != nullptr, "a key is not found");
      auto value = ParseJson(picked->value, 200);
      check(value.has_value() && *value == *tree,
            "raw and tree pick different members");
    }
  }
  if (j->is_array()) {
    auto elems = RawElements(text);
    check(elems.has_value() && elems->size() == j->size(),
          "RawElements disagrees with the tree");
  }

  // Read in pieces of every third byte, the value ends where it does whole.
  JsonValueEnd whole(200), pieces(200);
  auto w = whole.Scan(text, true);
  check(w.has_value() && *w, "a whole value is not found whole");
  Result<bool> p = false;
  for (size_t n = 1; n <= size; n += 3) {
    p = pieces.Scan(text.substr(0, n));
    check(p.has_value(), "a prefix of valid JSON is refused");
    if (*p) break;
  }
  if (!*p) p = pieces.Scan(text, true);
  check(p.has_value() && *p && pieces.end() == whole.end(),
        "pieces end elsewhere than the whole");
  return 0;
}
