#include "control/fit.h"

#include <algorithm>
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

void FitEvent(Event& e, size_t encoded, size_t limit) {
  // Ids are among them: one from the network (a message id) may be as
  // long as its sender likes.
  std::vector<std::string*> texts{
      &e.Text,     &e.Input,   &e.Error,  &e.Outcome,  &e.Sender, &e.Tool,
      &e.ToolKind, &e.Status,  &e.Reason, &e.Kind,     &e.Seat,   &e.Thread,
      &e.Turn,     &e.Source,  &e.MsgID,  &e.ResumeID, &e.ID,     &e.Driver,
      &e.State,    &e.Session, &e.Re};
  for (auto& o : e.Options) texts.push_back(&o.Name);
  size_t size = encoded;
  while (size > limit) {
    std::string* longest = nullptr;
    size_t wire = 0;
    for (std::string* t : texts) {
      size_t w = EscapedSize(*t);
      if (w > wire) {
        wire = w;
        longest = t;
      }
    }
    size_t over = size - limit;
    // A text no longer than its notice would only grow: the options go.
    if (longest == nullptr || wire <= kNoticeRoom) {
      if (e.Options.empty()) return;  // nothing left to cut
      e.Options.pop_back();
      texts.pop_back();
    } else {
      size_t budget = wire > over + kNoticeRoom ? wire - over : 0;
      *longest = CutText(*longest, budget);
    }
    size = lineSize(e);
  }
}

}  // namespace truvel::control
