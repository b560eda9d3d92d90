// Text from the stream (message ids, subjects, data, answers) shown on a
// terminal: its control characters written as escapes, so that a stored
// message cannot drive the terminal.
#pragma once

#include <string>
#include <string_view>

#include "daemonclient/wire.h"

namespace truvel::daemon {

// The text under `key` of a JSON object (as the wire finds keys); empty
// when absent or not text.
std::string TextKey(const daemonclient::Json& obj, std::string_view key);

// `text` with C0 controls and DEL as \xNN and C1 controls as \u00NN; line
// feeds and tabs stay when `keep_lines` is set.
std::string EscapeControls(std::string_view text, bool keep_lines = false);

}  // namespace truvel::daemon
