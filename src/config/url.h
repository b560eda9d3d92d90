// The parts of a URL that the MCP server checks look at, split as Go's
// net/url splits them, so that what passes here is what an agent built on
// the common URL readers would connect to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace truvel::config {

struct URL {
  std::string scheme;     // lower case
  bool has_user = false;  // any userinfo, even an empty one before "@"
  std::string host;       // host[:port] as written, with brackets
  std::string hostname;   // host without port or brackets, unescaped
  std::string port;       // empty when none is written
};

// nullopt when the text is not a URL.
std::optional<URL> parseURL(std::string_view raw);

}  // namespace truvel::config
