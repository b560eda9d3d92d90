#include "control/fit.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"

namespace truvel::control {
namespace {

// Room kept for the notice: a line feed (two bytes escaped), the ellipsis
// and the count.
constexpr size_t kNoticeRoom = 48;

// The wire size of one character of `s` at `i`; *size is its length.
size_t escapedRune(std::string_view s, size_t i, size_t* size) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *size = 1;
    if (b == '"' || b == '\\') return 2;
    if (b == '<' || b == '>' || b == '&') return 6;
    if (b >= 0x20) return 1;
    return ShortEscape(b, false).empty() ? 6 : 2;
  }
  char32_t r = DecodeRune(s, i, size);
  if (r == kRuneError && *size == 1) return 6;  // written as \ufffd
  if (r == 0x2028 || r == 0x2029) return 6;
  return *size;
}

size_t lineSize(const Event& e) { return DumpCompact(ToJson(e)).size(); }

}  // namespace

std::string LeftOutNotice(size_t bytes) {
  return Sprintf("\n… (%d bytes left out)", int64_t(bytes));
}

size_t EscapedSize(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t size;
    n += escapedRune(s, i, &size);
    i += size;
  }
  return n;
}

std::string CutText(std::string_view s, size_t budget) {
  if (EscapedSize(s) <= budget) return std::string(s);
  size_t room = budget > kNoticeRoom ? budget - kNoticeRoom : 0;
  size_t used = 0, i = 0;
  while (i < s.size()) {
    size_t size;
    size_t w = escapedRune(s, i, &size);
    if (used + w > room) break;
    used += w;
    i += size;
  }
  return std::string(s.substr(0, i)) + LeftOutNotice(s.size() - i);
}

namespace {

// The largest cap such that the sizes, each held to it, sum to at most
// `budget`.
size_t waterLevel(std::vector<size_t> sizes, size_t budget) {
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  size_t rest = 0;
  for (size_t w : sizes) rest += w;
  if (rest <= budget) return sizes.empty() ? budget : sizes.front();
  // The first k held to the cap, the others whole.
  for (size_t k = 1; k <= sizes.size(); k++) {
    rest -= sizes[k - 1];
    if (rest > budget) continue;
    size_t cap = (budget - rest) / k;
    if (k == sizes.size() || cap >= sizes[k]) return cap;
  }
  return 0;
}

// Drops the options past the first that take `room` bytes on the wire: a
// question with thousands of options is not one to answer from a
// terminal anyway.
void trimOptions(Event& e, size_t room) {
  size_t used = 0;
  for (size_t i = 0; i < e.Options.size(); i++) {
    const Option& o = e.Options[i];
    used += EscapedSize(o.ID) + EscapedSize(o.Name) + EscapedSize(o.Kind) + 32;
    if (used > room) {
      e.Options.resize(i);
      return;
    }
  }
}

}  // namespace

void FitEvent(Event& e, size_t encoded, size_t limit) {
  // One round does it unless an estimate was short; each round re-measures.
  for (int round = 0; round < 4 && encoded > limit; round++) {
    size_t before = e.Options.size();
    trimOptions(e, limit / 2);
    if (e.Options.size() != before) encoded = lineSize(e);
    // Ids are among the texts: one from the network (a message id) may be
    // as long as its sender likes.
    std::vector<std::string*> texts{
        &e.Text,     &e.Input,   &e.Error,  &e.Outcome,  &e.Sender, &e.Tool,
        &e.ToolKind, &e.Status,  &e.Reason, &e.Kind,     &e.Seat,   &e.Thread,
        &e.Turn,     &e.Source,  &e.MsgID,  &e.ResumeID, &e.ID,     &e.Driver,
        &e.State,    &e.Session, &e.Re};
    for (auto& o : e.Options) texts.push_back(&o.Name);
    std::vector<size_t> wire;
    size_t total = 0;
    for (std::string* t : texts) {
      wire.push_back(EscapedSize(*t));
      total += wire.back();
    }
    if (encoded <= limit || total < encoded - limit) return;
    size_t fixed = encoded - total;
    size_t cap = waterLevel(wire, limit - fixed);
    for (size_t i = 0; i < texts.size(); i++) {
      if (wire[i] > cap) *texts[i] = CutText(*texts[i], cap);
    }
    encoded = lineSize(e);
  }
}

}  // namespace truvel::control
