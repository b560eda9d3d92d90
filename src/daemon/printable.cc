/*
 * Reads string fields from JSON and hands control escaping to the base library.
 */
#include "daemon/printable.h"

#include "base/strings.h"

namespace truvel::daemon {

std::string TextKey(const daemonclient::Json& obj, std::string_view key) {
  const daemonclient::Json* v = daemonclient::wire::Find(obj, key);
  // A number or null gives the same empty string as a missing key.
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string EscapeControls(std::string_view text, bool keep_lines) {
  return truvel::EscapeControls(
      text, keep_lines ? LineBreaks::kKeep : LineBreaks::kEscape);
}

}  // namespace truvel::daemon
