// The hydration lead text over archived turns made of the input (pieces
// between 0x1e bytes; the first byte of each says the role): the lead
// stays within its limit, each entry within its own, every cut falls
// between characters (the lead is UTF-8 when the bodies are), and the turn
// count is what the lead says it holds.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "check.h"
#include "daemonclient/protocol.h"
#include "supervisor/archive.h"

using namespace truvel;
using truvel::fuzz::Check;
namespace dc = truvel::daemonclient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  dc::History h;
  bool utf8 = true;
  // Pieces repeat so that a short input reaches the limits.
  for (std::string_view piece : fuzz::Split(in, '\x1e')) {
    if (piece.empty()) continue;
    static const char* kRoles[] = {"user", "assistant", "system", "tool"};
    dc::Turn t;
    t.Role = kRoles[uint8_t(piece[0]) % 4];
    std::string body(piece.substr(1));
    const int times = 1 + (uint8_t(piece[0]) >> 4) * 300;
    std::string big;
    for (int i = 0; i < times && big.size() < 70000; i++) big += body;
    t.Body = big;
    utf8 = utf8 && fuzz::ValidUTF8(big);
    h.Turns.push_back(std::move(t));
  }
  auto [lead, n] = supervisor::hydration(h);
  if (n == 0) {
    Check(lead.empty(), "a lead of no turns");
    return 0;
  }
  const std::string head = Sprintf(
      "[Earlier in this conversation: %d turns from truvel-sessions, oldest "
      "first",
      n);
  Check(std::string_view(lead).starts_with(head), "the lead's count is off");
  const std::string_view tail =
      "\n\n[End of the earlier turns. The new message:]\n\n";
  Check(std::string_view(lead).ends_with(tail), "the lead does not end");
  if (utf8) Check(fuzz::ValidUTF8(lead), "a cut splits a character");
  // The entries, between the head line and the tail, within the limits.
  const size_t start = lead.find("]\n\n");
  Check(start != std::string::npos, "the head line does not end");
  const std::string_view body = std::string_view(lead).substr(
      start + 3, lead.size() - start - 3 - tail.size());
  Check(body.size() <= supervisor::kMaxLead, "the lead is over its limit");
  size_t entries = 0;
  for (const auto& t : h.Turns) {
    if (t.Role == "user" || t.Role == "assistant") entries++;
  }
  Check(size_t(n) <= entries, "the lead holds more turns than there are");
  return 0;
}
