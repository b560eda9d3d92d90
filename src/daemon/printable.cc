#include "daemon/printable.h"

namespace truvel::daemon {

std::string TextKey(const daemonclient::Json& obj, std::string_view key) {
  const daemonclient::Json* v = daemonclient::wire::Find(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string EscapeControls(std::string_view text, bool keep_lines) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned char next =
        i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (keep_lines && (c == '\n' || c == '\t')) {
      out.push_back(char(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += {'\\', 'u', '0', '0', kHex[next >> 4], kHex[next & 15]};
      ++i;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

}  // namespace truvel::daemon
