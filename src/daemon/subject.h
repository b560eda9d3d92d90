// NATS-style subjects: dot-separated tokens, and filters over them.
#pragma once

#include <string_view>

namespace truvel::daemon {

// Whether `subject` matches the NATS-style `filter` ('*' is one token, a
// final '>' one or more tokens).
bool SubjectMatches(std::string_view filter, std::string_view subject);

// Whether `filter` has a '*' or '>' token.
bool HasWildcard(std::string_view filter);

}  // namespace truvel::daemon
