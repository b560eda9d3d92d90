// The runtime's folders and the paths that manifests name.
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/fs.h"
#include "config/internal.h"
#include "config/manifest.h"

namespace truvel::config {

namespace {

// Characters a shell would expand. A manifest path is used as written, so
// one that looks expandable is refused rather than taken literally.
bool hasWildcard(std::string_view s) {
  // The length of 8 counts the NUL that closes the list. Without it the view would stop short of
  // that NUL, and a path holding one would pass.
  return s.find_first_of(std::string_view("*?[]{}$\0", 8)) !=
         std::string_view::npos;
}

// $<var>/<under> when the variable holds an absolute path, else
// ~/<fallback>.
Result<std::string> xdgDir(const char* var, std::string_view under,
                           std::string_view fallback) {
  std::string v = Getenv(var);
  // A relative value is passed over just as an empty one is. This branch returns before the home
  // folder is asked for, so it works with no home defined.
  if (!v.empty() && v[0] == '/') return Join({v, under});
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  return Join({*home, fallback});
}

}  // namespace

Result<std::string> DefaultDir() {
  return xdgDir("XDG_CONFIG_HOME", "truvel/seats", ".config/truvel/seats");
}

Result<std::string> StateDir() {
  return xdgDir("XDG_STATE_HOME", "truvel/runtime",
                ".local/state/truvel/runtime");
}

Result<std::string> ExpandPath(std::string_view path) {
  if (path.empty()) return Fail(Error::New("empty"));
  // This tests the text as written, before ~ becomes the home folder, so special characters in the
  // home folder's own name are not refused.
  if (hasWildcard(path)) {
    return Fail(Errorf("%q: no wildcards or variables", path));
  }
  std::string p(path);
  if (p[0] == '~') {
    if (p != "~" && !p.starts_with("~/")) {
      return Fail(Errorf("%q: ~ expands to your own home alone", p));
    }
    auto home = HomeDir();
    if (!home) return Fail(home.error());
    p = *home + p.substr(1);
  }
  // The check comes after the ~ step so that it catches a relative home as well: HOME=rel turns
  // ~/x into rel/x.
  if (p.empty() || p[0] != '/') {
    return Fail(Errorf("%q: an absolute path, or one under ~/", p));
  }
  // Whole segments are compared before Clean runs, since Clean would fold /srv/../etc into /etc
  // and hide the "..". A name such as "..." passes.
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (std::string_view(p).substr(start, end - start) == "..") {
      return Fail(Errorf("%q: no .. segments", p));
    }
    start = end + 1;
  }
  return Clean(p);
}

Error checkCommand(std::string_view path) {
  if (path.empty()) {
    return Error::New("required: an absolute path (never looked up on PATH)");
  }
  if (path[0] != '/') {
    return Errorf("%q: an absolute path (never looked up on PATH)", path);
  }
  // Only a path that Clean leaves unchanged passes, so a doubled slash or a .. segment is refused
  // here rather than rewritten.
  if (hasWildcard(path) || Clean(path) != path) {
    return Errorf("%q: a plain, clean path", path);
  }
  auto st = Stat(path);
  if (!st) return st.error();
  if (!st->IsRegular() || (st->perm & 0111) == 0) {
    return Errorf("%s: not an executable file", path);
  }
  if (st->perm & 0002) return Errorf("%s: writable by anyone", path);
  return {};
}

}  // namespace truvel::config
