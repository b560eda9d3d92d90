// The hydration lead text over archived turns made of the input (pieces
// between 0x1e bytes; the first byte of each says the role): the lead
// stays within its limit, each entry within its own, every cut falls
// between characters (the lead is UTF-8 when the bodies are), and the turn
// count is what the lead says it holds.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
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
  if (!utf8) return 0;

  // Exactly the rule, written out on its own: from the newest turn back,
  // each entry is the role and the trimmed body, cut to whole characters
  // within its limit (then " […]"); entries are kept while the lead stays
  // within its limit, and none older once one does not fit.
  std::vector<std::string> kept;
  size_t sum = 0;
  for (auto it = h.Turns.rbegin(); it != h.Turns.rend(); ++it) {
    if (it->Role != "user" && it->Role != "assistant") continue;
    std::string_view text = TrimSpace(it->Body);
    std::string entry = it->Role + ": ";
    if (text.size() > supervisor::kMaxLeadEntry) {
      size_t cut = supervisor::kMaxLeadEntry;
      while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) cut--;
      entry.append(text.substr(0, cut));
      entry += " [\u2026]";
    } else {
      entry.append(text);
    }
    if (entry.size() + sum > supervisor::kMaxLead) break;
    sum += entry.size() + 2;
    kept.insert(kept.begin(), std::move(entry));
  }
  std::string want;
  for (size_t i = 0; i < kept.size(); i++) {
    if (i > 0) want += "\n\n";
    want += kept[i];
  }
  Check(size_t(n) == kept.size() && body == want,
        "the lead is not the newest turns that fit");
  return 0;
}
