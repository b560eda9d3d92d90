// The attach renderer's terminal form over events made of the input
// (pieces between 0x1f bytes fill the fields; the first byte picks the
// type and the style): no control byte of the seat's texts reaches the
// terminal, only line feeds, tabs and the renderer's own colour codes; and when
// every text is UTF-8, so is what is written (no cut splits a character).
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer.h"
#include "check.h"
#include "cli/attach_render.h"
#include "control/protocol.h"

using namespace truvel;
using truvel::fuzz::Check;

namespace {

const char* kTypes[] = {
    "chunk",       "tool",  "permission",    "turn.started", "turn.finished",
    "turn.queued", "state", "error",         "notice",       "nats.inbox",
    "attached",    "bound", "something.else"};

// `s` without the colour codes the renderer writes ("\x1b[" digits and
// semicolons "m").
std::string WithoutColours(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) j++;
      if (j < s.size() && s[j] == 'm') {
        i = j;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t head = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> p = fuzz::Split(in, '\x1f');
  p.resize(std::max<size_t>(p.size(), 12));
  bool utf8 = true;
  for (auto s : p) utf8 = utf8 && fuzz::ValidUTF8(s);

  control::Event e;
  e.Type = kTypes[head % (sizeof kTypes / sizeof kTypes[0])];
  e.Text = std::string(p[0]);
  e.Seat = std::string(p[1]);
  e.Thread = std::string(p[2]);
  e.Turn = std::string(p[3]);
  e.Tool = std::string(p[4]);
  e.ToolKind = std::string(p[5]);
  e.Input = std::string(p[6]);
  e.Error = std::string(p[7]);
  e.Reason = std::string(p[8]);
  e.Sender = std::string(p[9]);
  e.State = std::string(p[10]);
  e.Kind = std::string(p[11]);
  e.Source = (head & 0x80) ? "local" : "nats";
  for (size_t i = 12; i + 2 < p.size(); i += 3) {
    e.Options.push_back(
        {std::string(p[i]), std::string(p[i + 1]), std::string(p[i + 2])});
  }

  StringWriter out;
  cli::renderer r(out, false, {.terminal = true, .colour = (head & 0x40) != 0});
  if (head & 0x20) r.addOwn(e.Turn);
  (void)r.render(e);
  (void)r.notice(e.Text);
  const std::string got = out.str();
  const std::string plain = WithoutColours(got);
  for (size_t i = 0; i < plain.size(); i++) {
    const unsigned char c = plain[i];
    if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7f)) continue;
    std::fprintf(stderr, "byte 0x%02x at %zu of: %s\n", c, i, plain.c_str());
    Check(false, "a control byte reaches the terminal");
  }
  if (utf8) Check(fuzz::ValidUTF8(got), "the terminal form splits a character");
  return 0;
}
