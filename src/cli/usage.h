#pragma once

#include <string_view>

namespace truvel::cli {

// The program's whole usage text, printed on usage errors and on help.
extern const std::string_view kUsage;

}  // namespace truvel::cli
