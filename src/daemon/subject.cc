/*
 * Compares dot-separated filters with subjects in place, one token at a time, and tells filters
 * with wildcard tokens from literal ones.
 */
#include "daemon/subject.h"

namespace truvel::daemon {

bool SubjectMatches(std::string_view filter, std::string_view subject) {
  size_t fi = 0, si = 0;
  for (;;) {
    size_t fe = filter.find('.', fi);
    std::string_view ft = filter.substr(
        fi, fe == std::string_view::npos ? std::string_view::npos : fe - fi);
    if (si > subject.size()) return false;
    size_t se = subject.find('.', si);
    std::string_view st = subject.substr(
        si, se == std::string_view::npos ? std::string_view::npos : se - si);
    // A '>' before the last token falls through and is compared as a literal.
    if (ft == ">" && fe == std::string_view::npos) return !st.empty();
    if (st.empty()) return false;
    if (ft != "*" && ft != st) return false;
    bool flast = fe == std::string_view::npos;
    bool slast = se == std::string_view::npos;
    // Both must end together: "a.>" against "a" fails here, before '>' is reached.
    if (flast || slast) return flast && slast;
    fi = fe + 1;
    si = se + 1;
  }
}

bool HasWildcard(std::string_view filter) {
  size_t i = 0;
  for (;;) {
    size_t e = filter.find('.', i);
    std::string_view t =
        filter.substr(i, e == std::string_view::npos ? e : e - i);
    // Whole tokens only: "a*.b" counts as literal, as in SubjectMatches.
    if (t == "*" || t == ">") return true;
    if (e == std::string_view::npos) return false;
    i = e + 1;
  }
}

}  // namespace truvel::daemon
