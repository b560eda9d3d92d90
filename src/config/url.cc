/*
 * Splits a URL into scheme, host, hostname and port, and gives nullopt for text it cannot accept.
 * parseURL works from left to right on one shrinking view: it takes off the scheme, drops the
 * query, then cuts out the authority and divides that into userinfo, host and port. The helpers
 * judge one piece each and keep no state. A result may have no host at all, as with an opaque or
 * relative URL, so callers must check the fields they need.
 */
#include "config/url.h"

#include <cctype>

namespace truvel::config {

namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// The caller must have checked isHex first. Digits sort below letters in ASCII, and setting bit
// 0x20 makes a letter lower case, so F gives 15.
int unhex(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view p) {
  // A lone ":" passes as well and leaves the port empty. The number's range is not checked.
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Hosts may percent-encode only non-ASCII bytes (and %25, the zone mark);
// among ASCII they hold letters, digits and the sub-delimiters.
std::optional<std::string> unescapeHost(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      // A first hex digit below 8 means an ASCII byte: %41 is refused, %C3 is decoded, and %25
      // alone is let through as "%".
      if (unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out += char(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !isAlnum(c) &&
        std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) ==
            std::string_view::npos) {
      return std::nullopt;
    }
    out += c;
  }
  return out;
}

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return false;
    }
    i += 2;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) !=
                          std::string_view::npos) {
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::optional<URL> parseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  std::string_view rest = raw;
  // The scheme: a letter, then letters, digits, + - . up to the first ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
        c == '.') {
      // A scheme cannot begin with one of these, so the whole text stays in rest and is read as
      // having no scheme.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      for (char s : raw.substr(0, i)) {
        u.scheme += char(std::tolower(static_cast<unsigned char>(s)));
      }
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) return u;  // opaque: no host
    size_t slash = rest.find('/');
    // A colon in the first segment of a relative path would read as a scheme, so such text is
    // refused.
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return std::nullopt;
    }
  }
  // As Go reads it: "//host/path" has an authority even without a scheme,
  // so a malformed one is no URL at all.
  if ((!u.scheme.empty() || !rest.starts_with("///")) &&
      rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view()
                                           : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last @ ends the userinfo, so a@b@c has the host c.
    size_t at = authority.rfind('@');
    std::string_view host = authority;
    if (at != std::string_view::npos) {
      if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
      u.has_user = true;
      host = authority.substr(at + 1);
    }
    std::string_view name = host;
    if (host.starts_with("[")) {
      size_t close = host.rfind(']');
      if (close == std::string_view::npos) return std::nullopt;
      if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
      name = host.substr(1, close - 1);
      // For [::1]:80 the bracket closes at index 4 and the port starts at index 6, past the colon.
      if (close + 1 < host.size()) u.port = host.substr(close + 2);
    } else if (size_t colon = host.rfind(':');
               colon != std::string_view::npos) {
      if (!validOptionalPort(host.substr(colon))) return std::nullopt;
      name = host.substr(0, colon);
      u.port = host.substr(colon + 1);
    }
    auto unescaped = unescapeHost(name);
    if (!unescaped) return std::nullopt;
    u.host = std::string(host);
    u.hostname = *unescaped;
  }
  if (!validEscapes(rest)) return std::nullopt;
  return u;
}

}  // namespace truvel::config
