// A status answer decoded straight from its text, without building a JSON
// tree: with a thousand sessions the tree costs more than the socket. Only
// answers in the plain form the daemon writes are taken (exact keys, each
// once; texts without \u escapes or bytes beyond ASCII); anything else is
// left to the general decoder, so that both read every answer alike.
#pragma once

#include <optional>
#include <string_view>

#include "daemonclient/protocol.h"

namespace truvel::daemonclient {

// The answer, or none when the general decoder must read it.
std::optional<Response> DecodeStatusAnswer(std::string_view text);

}  // namespace truvel::daemonclient
