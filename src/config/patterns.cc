#include <re2/re2.h>

#include "config/internal.h"
#include "config/manifest.h"

namespace truvel::config {

const Patterns& patterns() {
  // Built on first use and never destroyed, so that no static destructor
  // order can leave a caller with a dead pattern.
  static const Patterns* p = new Patterns();
  return *p;
}

bool fullMatch(const RE2& re, std::string_view s) {
  return RE2::FullMatch(s, re);
}

bool ValidSeat(std::string_view s) { return fullMatch(patterns().seat, s); }

bool ValidResumeID(std::string_view s) {
  return fullMatch(patterns().resume_id, s);
}

bool ValidThreadID(std::string_view s) {
  return fullMatch(patterns().resume_id, s);
}

}  // namespace truvel::config
