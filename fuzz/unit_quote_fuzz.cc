// The service unit's quoting, over a program, its arguments and a search
// path made of the input (pieces between 0x1f bytes): the unit read back
// line by line, as systemd reads it, has exactly the directives of a plain
// unit, no line continues onto the next, its command line splits back into
// exactly the program and its arguments, and its PATH is exactly the
// cleaned search path.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/service.h"

using namespace truvel;
using truvel::fuzz::Check;

namespace {

// The keys of the directives and the section headers, in order.
std::vector<std::string> Shape(const std::string& unit) {
  std::vector<std::string> out;
  for (std::string_view l : fuzz::Split(unit, '\n')) {
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    size_t eq = l.find('=');
    out.emplace_back(l[0] == '[' ? l : l.substr(0, eq));
  }
  return out;
}

std::string Value(const std::string& unit, std::string_view key) {
  for (std::string_view l : fuzz::Split(unit, '\n')) {
    if (l.starts_with(key) && l.size() > key.size() && l[key.size()] == '=') {
      return std::string(l.substr(key.size() + 1));
    }
  }
  return "";
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// systemd's split of a directive's value into words: blanks part words
// outside double quotes; a backslash escapes \\, \", \xNN and the next
// byte; then %% is one % and, where `dollars`, $$ one $.
std::vector<std::string> Words(std::string_view v, bool dollars) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
    if (i == v.size()) return out;
    std::string w;
    bool quoted = false;
    for (; i < v.size(); i++) {
      char c = v[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        if (n == 'x' && i + 2 < v.size() && Hex(v[i + 1]) >= 0 &&
            Hex(v[i + 2]) >= 0) {
          w.push_back(char(Hex(v[i + 1]) * 16 + Hex(v[i + 2])));
          i += 2;
        } else {
          w.push_back(n);
        }
      } else {
        w.push_back(c);
      }
    }
    std::string plain;
    for (size_t j = 0; j < w.size(); j++) {
      plain.push_back(w[j]);
      if ((w[j] == '%' || (dollars && w[j] == '$')) && j + 1 < w.size() &&
          w[j + 1] == w[j]) {
        j++;
      }
    }
    out.push_back(std::move(plain));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.find('\0') != std::string_view::npos) return 0;  // exec has no NULs
  std::vector<std::string_view> p = fuzz::Split(in, '\x1f');
  const std::string bin = "/" + std::string(p[0]);
  const std::string path = p.size() > 1 ? std::string(p[1]) : "";
  std::vector<std::string> args;
  for (size_t i = 2; i < p.size(); i++) args.emplace_back(p[i]);

  const std::string unit = platform::SystemdUnit(bin, args, path);
  static const std::vector<std::string> kShape = Shape(
      platform::SystemdUnit("/usr/bin/truvel-runtime", {"run"}, "/usr/bin"));
  Check(Shape(unit) == kShape, "the unit has other directives");
  for (std::string_view l : fuzz::Split(unit, '\n')) {
    Check(!l.ends_with("\\"), "a line of the unit continues on the next");
  }
  std::vector<std::string> want = {bin};
  want.insert(want.end(), args.begin(), args.end());
  Check(Words(Value(unit, "ExecStart"), true) == want,
        "the command line reads back as other words");
  const std::vector<std::string> env = Words(Value(unit, "Environment"), false);
  Check(env.size() == 1 && env[0] == "PATH=" + platform::CleanPath(path),
        "the search path reads back otherwise");
  return 0;
}
