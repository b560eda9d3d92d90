// allow_senders: SPIFFE ID patterns whose wildcards stand for exactly one
// path segment, so a pattern never admits more of the tree than it shows.
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "config/internal.h"
#include "config/manifest.h"

namespace truvel::config {

namespace {

constexpr std::string_view kScheme = "spiffe://";

struct Split {
  std::string_view domain;
  std::vector<std::string_view> segs;
};

// The trust domain and the path's segments of a text that begins with
// spiffe://; a missing path gives one empty segment.
Split split(std::string_view text) {
  Split s;
  std::string_view rest = text.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view path;
  if (slash == std::string_view::npos) {
    s.domain = rest;
  } else {
    s.domain = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  for (;;) {
    size_t next = path.find('/');
    s.segs.push_back(path.substr(0, next));
    if (next == std::string_view::npos) break;
    path.remove_prefix(next + 1);
  }
  return s;
}

bool spiffeForm(std::string_view text) {
  return text.size() > 8 && text.starts_with(kScheme);
}

}  // namespace

Result<pattern> parsePattern(std::string_view text) {
  if (!spiffeForm(text)) {
    return Fail(Error::New("a SPIFFE ID, spiffe://DOMAIN/PATH"));
  }
  Split s = split(text);
  const Patterns& re = patterns();
  if (!fullMatch(re.trust_domain, s.domain)) {
    return Fail(
        Error::New("the trust domain must be written out: no wildcard there"));
  }
  pattern p;
  p.raw = std::string(text);
  p.domain = std::string(s.domain);
  int literals = 0;
  for (std::string_view seg : s.segs) {
    if (seg == "*") {
      p.segs.emplace_back(seg);
      continue;
    }
    if (seg.find('*') != std::string_view::npos) {
      return Fail(Error::New(
          "a wildcard is one whole segment, \"*\", matching one segment"));
    }
    if (!fullMatch(re.segment, seg) || seg == "." || seg == "..") {
      return Fail(Errorf("segment %q: letters, digits and . _ @ -", seg));
    }
    p.segs.emplace_back(seg);
    ++literals;
  }
  if (literals == 0) {
    return Fail(Error::New("at least one segment must be written out"));
  }
  return p;
}

bool pattern::match(std::string_view id) const {
  if (!spiffeForm(id)) return false;
  Split s = split(id);
  if (s.domain != domain || s.segs.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i] == "*") {
      if (s.segs[i].empty()) return false;
    } else if (s.segs[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

bool Manifest::AllowsSender(std::string_view spiffe_id, bool verified) const {
  if (AllowSenders.empty() && senders.empty()) return true;
  if (!verified || spiffe_id.empty()) return false;
  if (senders.empty()) {
    // A manifest built in code rather than loaded: read its patterns now,
    // so that a list of senders is never mistaken for "anyone".
    for (const auto& raw : AllowSenders) {
      auto p = parsePattern(raw);
      if (p && p->match(spiffe_id)) return true;
    }
    return false;
  }
  for (const auto& p : senders) {
    if (p.match(spiffe_id)) return true;
  }
  return false;
}

}  // namespace truvel::config
