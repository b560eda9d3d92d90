// Text helpers with Go's strings semantics.
#pragma once

#include <string>
#include <string_view>

namespace truvel {

// White space removed from both ends, as Go's strings.TrimSpace: ASCII
// space, \t \n \v \f \r and the Unicode white space characters (IsSpace).
// Invalid bytes are not space.
std::string_view TrimSpace(std::string_view s);

// What EscapeControls does with line feeds and tabs.
enum class LineBreaks {
  kEscape,  // as every other control character
  kKeep,    // kept as they are (tabs too)
  kJoin,    // a line feed becomes "; ", a tab is escaped: one line of text
};

// `text` safe to show on a terminal: C0 controls and DEL as \xHH, C1
// controls (U+0080-U+009F) as \u00HH, everything else as it is. Text that
// came from outside must never drive the terminal that shows it.
std::string EscapeControls(std::string_view text, LineBreaks lines);

}  // namespace truvel
