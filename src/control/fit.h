// Keeping every event line within the line limit of the control socket's
// readers: an event whose line would be longer has its longest texts cut,
// each on a character boundary and followed by a notice of how much was
// left out, so that a reader sees the start of the text and knows it is
// not all of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "control/protocol.h"

namespace truvel::control {

// The notice that ends a cut text: "\n… (N bytes left out)".
std::string LeftOutNotice(size_t bytes);

// The bytes `s` takes inside a JSON string on the wire (escapes counted:
// '<', '>' and '&' take six each).
size_t EscapedSize(std::string_view s);

// `s` cut so that it takes at most `budget` bytes on the wire, then the
// notice; the cut falls between characters. `s` itself when it fits.
std::string CutText(std::string_view s, size_t budget);

// Cuts the texts of `e` (every string but its type) until its JSON line
// (without the line feed) is at most `limit` bytes, longest first; option
// names are cut before any option is dropped. `encoded` is the size of its
// line uncut.
void FitEvent(Event& e, size_t encoded, size_t limit);

}  // namespace truvel::control
