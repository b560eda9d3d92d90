// MCP servers an acp seat hands its agent. The runtime never runs or calls
// them itself, but it refuses declarations that would leak credentials or
// send them in clear text off the machine.
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "config/internal.h"
#include "config/manifest.h"
#include "config/url.h"

namespace truvel::config {

namespace {

// The limits are inclusive, since the checks below use ">": 64 arguments pass and 65 add an error.
constexpr size_t kMaxServers = 16;
constexpr size_t kMaxServerArgs = 64;
constexpr size_t kMaxServerEnv = 64;
constexpr size_t kMaxHeaders = 64;

// A std::string can hold a NUL, but a process argument or environment entry ends at the first one,
// so the rest would be lost without notice.
bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Expects a non-empty Command and an empty URL, which validateMCPServers has sorted out. Faults
// are appended rather than returned at the first, so one pass reports them together. An empty Type
// is taken as stdio.
void checkStdio(const std::string& label, const MCPServer& s,
                std::vector<std::string>* errs) {
  if (!s.Type.empty() && s.Type != "stdio") {
    errs->push_back(
        Sprintf("%s.type %q: a server with a command is stdio", label, s.Type));
  }
  if (Error e = checkCommand(s.Command)) {
    errs->push_back(Sprintf("%s.command: %v", label, e));
  }
  if (!s.Headers.empty()) {
    errs->push_back(
        Sprintf("%s.headers: for an http or sse server alone", label));
  }
  if (s.Args.size() > kMaxServerArgs) {
    errs->push_back(Sprintf("%s.args: at most %d", label, kMaxServerArgs));
  }
  for (const auto& a : s.Args) {
    if (hasNul(a)) errs->push_back(Sprintf("%s.args: a NUL in %q", label, a));
  }
  if (s.Env.size() > kMaxServerEnv) {
    errs->push_back(
        Sprintf("%s.env: at most %d variables", label, kMaxServerEnv));
  }
  // Name and value are checked apart, so one variable can add two errors. The text quotes the name
  // and leaves out the value, which may be a secret.
  for (const auto& [name, value] : s.Env) {
    if (!fullMatch(patterns().env_name, name)) {
      errs->push_back(Sprintf("%s.env %q: not a variable name", label, name));
    }
    if (hasNul(value)) {
      errs->push_back(Sprintf("%s.env %q: a NUL in the value", label, name));
    }
  }
}

// The counterpart for a server with a URL. Type has no default here, because a URL alone does not
// tell http from sse.
void checkRemote(const std::string& label, const MCPServer& s,
                 std::vector<std::string>* errs) {
  if (s.Type != "http" && s.Type != "sse") {
    errs->push_back(Sprintf("%s.type %q: http or sse, for a server with a url",
                            label, s.Type));
  }
  if (Error e = checkMCPURL(s.URL)) {
    errs->push_back(Sprintf("%s.url: %v", label, e));
  }
  if (!s.Args.empty() || !s.Env.empty()) {
    errs->push_back(
        Sprintf("%s: args and env are a stdio server's alone", label));
  }
  if (s.Headers.size() > kMaxHeaders) {
    errs->push_back(Sprintf("%s.headers: at most %d", label, kMaxHeaders));
  }
  for (const auto& [name, value] : s.Headers) {
    if (!fullMatch(patterns().header_name, name)) {
      errs->push_back(Sprintf("%s.headers %q: not a header name", label, name));
    }
    // The length 3 is needed: without it the literal would end at its NUL and that byte would go
    // unchecked. A CR or LF could end the header early and begin another one.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) !=
        std::string::npos) {
      errs->push_back(
          Sprintf("%s.headers %q: CR, LF or NUL in the value", label, name));
    }
  }
}

}  // namespace

// Returns the errors in list order; an empty result means that the list is accepted.
std::vector<std::string> validateMCPServers(
    const std::vector<MCPServer>& list) {
  std::vector<std::string> errs;
  if (list.size() > kMaxServers) {
    errs.push_back(Sprintf("driver.mcp_servers: at most %d", kMaxServers));
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    const MCPServer& s = list[i];
    std::string label = Sprintf("driver.mcp_servers[%d]", i);
    // A malformed name gets this error alone. Two servers named "-x" give two name errors and no
    // "listed twice".
    if (!fullMatch(patterns().mcp_name, s.Name)) {
      errs.push_back(Sprintf(
          "%s.name %q: letters, digits and . _ -, at most 64", label, s.Name));
    } else if (seen.count(s.Name)) {
      errs.push_back(Sprintf("%s.name %q: listed twice", label, s.Name));
    }
    seen.insert(s.Name);
    // With both or neither set, the kind of server is unknown, so the detailed checks are left out
    // and one error is given.
    if (!s.Command.empty() && !s.URL.empty()) {
      errs.push_back(Sprintf(
          "%s: a command (stdio) or a url (http, sse), not both", label));
    } else if (!s.Command.empty()) {
      checkStdio(label, s, &errs);
    } else if (!s.URL.empty()) {
      checkRemote(label, s, &errs);
    } else {
      errs.push_back(
          Sprintf("%s: a command (stdio) or a url (http, sse)", label));
    }
  }
  return errs;
}

// An empty Error means accepted. The order of the checks decides which message a URL with several
// faults gets.
Error checkMCPURL(std::string_view url) {
  // The explicit length 6 keeps the NUL and the "#" after it in the set.
  if (url.find_first_of(std::string_view(" \t\r\n\0#", 6)) !=
      std::string_view::npos) {
    return Errorf("%q: no spaces, control characters or fragment", url);
  }
  auto u = parseURL(url);
  if (!u) return Errorf("%q: not a URL", url);
  if (u->scheme != "https" && u->scheme != "http") {
    return Errorf("%q: https, or http on loopback", url);
  }
  if (u->hostname.empty()) return Errorf("%q: no host", url);
  if (u->has_user) {
    return Errorf("%q: no credentials in the URL; put them in headers", url);
  }
  // https may go to any host; what follows concerns plain http.
  if (u->scheme == "https") return {};
  // CheckLoopback insists on a port, so the http default is filled in.
  std::string port = u->port.empty() ? "80" : u->port;
  // An IPv6 host gets its brackets back: "::1" with port 9000 becomes "[::1]:9000". Without them
  // CheckLoopback could not tell host from port.
  std::string hostport = u->hostname.find(':') != std::string::npos
                             ? "[" + u->hostname + "]:" + port
                             : u->hostname + ":" + port;
  // A true Error means refused, and its own text is replaced by the advice to use https.
  if (CheckLoopback(hostport)) {
    return Errorf("%q: plain http on loopback alone; use https", url);
  }
  return {};
}

}  // namespace truvel::config
