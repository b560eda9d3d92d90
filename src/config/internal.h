// The steps of validation and loading that only this package calls (and its
// tests). The compiled patterns live here so each is compiled once.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/manifest.h"

namespace truvel::config {

// Whole-text patterns of the manifest's fields.
struct Patterns {
  RE2 seat{"[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?"};
  RE2 scope{"[a-z][a-z-]{1,30}"};
  RE2 env_name{"[A-Za-z_][A-Za-z0-9_]{0,127}"};
  RE2 model{"[A-Za-z0-9._:/@-]{1,128}"};
  RE2 resume_id{"[A-Za-z0-9][A-Za-z0-9._:-]{0,127}"};
  RE2 mcp_name{"[A-Za-z0-9][A-Za-z0-9._-]{0,63}"};
  RE2 header_name{"[A-Za-z0-9!#$%&'*+.^_|~`-]{1,128}"};
  RE2 trust_domain{"[a-z0-9]([a-z0-9.-]{0,253}[a-z0-9])?"};
  RE2 segment{"[A-Za-z0-9._@-]{1,128}"};
  RE2 cpu{"([0-9]{1,5})%"};
  RE2 size{"([0-9]{1,13})([KMGT]?)"};
};
const Patterns& patterns();

// Whether `re` matches all of `s`.
bool fullMatch(const RE2& re, std::string_view s);

// Checks the manifest, fills in defaults and derived fields, expands the
// paths and parses the sender patterns. Returns every problem, one per line,
// or no error.
Error validate(Manifest& m);
std::vector<std::string> validateDriver(Manifest& m);
std::vector<std::string> validateLimits(Limits& l);

// A command the runtime will execute: absolute, clean, an executable regular
// file not writable by others.
Error checkCommand(std::string_view path);

std::vector<std::string> validateMCPServers(const std::vector<MCPServer>& list);
Error checkMCPURL(std::string_view url);

Result<pattern> parsePattern(std::string_view text);

// Loads one file without prefixing its errors with the path.
Result<Manifest> load(const std::string& path);

}  // namespace truvel::config
