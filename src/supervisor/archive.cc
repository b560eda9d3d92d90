#include "supervisor/archive.h"

#include "supervisor/seat.h"

namespace truvel::supervisor {

// Unreachable: no archiver is ever made in this build (see archive.h).
void archiver::add(archived) {}

// Without an archive writer there are no earlier turns to put ahead of the
// prompt: the driver gets the text as it came.
std::string seat::hydrate(const Context&, std::string_view, std::string_view,
                          std::string_view, std::string_view, std::string_view,
                          std::string_view text) {
  return std::string(text);
}

}  // namespace truvel::supervisor
