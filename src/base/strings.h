// Text helpers with Go's strings semantics.
#pragma once

#include <string_view>

namespace truvel {

// White space removed from both ends, as Go's strings.TrimSpace: ASCII
// space, \t \n \v \f \r and the Unicode white space characters (IsSpace).
// Invalid bytes are not space.
std::string_view TrimSpace(std::string_view s);

}  // namespace truvel
