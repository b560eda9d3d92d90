#include "base/format.h"

#include <fmt/format.h>

#include <cstdio>

namespace truvel {
namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 for an invalid
// sequence (the caller then treats one byte as invalid).
size_t decodeRune(std::string_view s, size_t i, uint32_t* r) {
  auto b = [&](size_t k) { return uint8_t(s[i + k]); };
  uint8_t c = b(0);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t n;
  uint32_t v, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return n;
}

// Close to Go's strconv.IsPrint: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Unassigned code points are taken as printable.
bool isPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls, no-break space
  if (r == 0xAD) return false;               // soft hyphen
  switch (r) {
    case 0x061C: case 0x06DD: case 0x070F: case 0x180E: case 0x1680:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF: case 0x08E2:
    case 0x110BD: case 0x110CD: case 0xE0001:
      return false;
    default:
      break;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width
  if (r >= 0x2028 && r <= 0x202E) return false;  // separators, bidi
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates, private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE0020 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;  // private use planes
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  return true;
}

std::string formatFloat(double v, char verb, int prec) {
  switch (verb) {
    case 'f':
    case 'F':
      return fmt::format("{:.{}f}", v, prec < 0 ? 6 : prec);
    case 'e':
      return fmt::format("{:.{}e}", v, prec < 0 ? 6 : prec);
    default:
      if (prec >= 0) return fmt::format("{:.{}g}", v, prec);
      return fmt::format("{}", v);  // shortest exact form, as Go's %v
  }
}

struct Spec {
  bool minus = false, plus = false, space = false, zero = false,
       sharp = false;
  int width = -1, prec = -1;
  char verb = 0;
};

void pad(std::string* out, const Spec& sp, std::string_view body,
         bool numeric) {
  size_t w = sp.width < 0 ? 0 : size_t(sp.width);
  if (body.size() >= w) {
    out->append(body);
    return;
  }
  size_t fill = w - body.size();
  if (sp.minus) {
    out->append(body);
    out->append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after a sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out->append(body.substr(0, sign));
    out->append(fill, '0');
    out->append(body.substr(sign));
  } else {
    out->append(fill, ' ');
    out->append(body);
  }
}

std::string typeName(const FmtArg::Value& v) {
  switch (v.index()) {
    case 0: return "string";
    case 1: return "int";
    case 2: return "uint";
    case 3: return "float64";
    case 4: return "bool";
    case 5: return "error";
    default: return "time.Duration";
  }
}

std::string plain(const FmtArg::Value& v) {
  struct V {
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return formatFloat(d, 'v', -1); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Error& e) const {
      return e ? e.message() : "<nil>";
    }
    std::string operator()(Duration d) const { return FormatDuration(d); }
  };
  return std::visit(V{}, v);
}

std::string integer(const FmtArg::Value& v, const Spec& sp, bool* ok) {
  bool neg = false;
  uint64_t mag;
  if (auto* i = std::get_if<int64_t>(&v)) {
    neg = *i < 0;
    mag = neg ? uint64_t(0) - uint64_t(*i) : uint64_t(*i);
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    mag = *u;
  } else if (auto* d = std::get_if<Duration>(&v)) {
    neg = d->count() < 0;
    mag = neg ? uint64_t(0) - uint64_t(d->count()) : uint64_t(d->count());
  } else {
    *ok = false;
    return "";
  }
  *ok = true;
  std::string digits;
  switch (sp.verb) {
    case 'o': digits = fmt::format("{:o}", mag); break;
    case 'x': digits = fmt::format("{:x}", mag); break;
    case 'X': digits = fmt::format("{:X}", mag); break;
    default: digits = std::to_string(mag); break;
  }
  if (sp.sharp && sp.verb == 'o' && digits[0] != '0') digits = "0" + digits;
  if (sp.sharp && sp.verb == 'x') digits = "0x" + digits;
  if (sp.sharp && sp.verb == 'X') digits = "0X" + digits;
  if (neg) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = decodeRune(s, i, &r);
    if (n == 0) {
      uint8_t c = uint8_t(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      i++;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(char(r));
    } else if (isPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out.push_back(hex[r >> 4]);
            out.push_back(hex[r & 15]);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string VSprintf(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    i++;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); i++) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
      i++;
    }
    if (i < f.size() && f[i] == '.') {
      i++;
      sp.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.prec = sp.prec * 10 + (f[i] - '0');
        i++;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg::Value& v = args[argi++].value();
    auto bad = [&] {
      out += "%!";
      out.push_back(sp.verb);
      out += "(" + typeName(v) + "=" + plain(v) + ")";
    };
    switch (sp.verb) {
      case 'v':
      case 's':
      case 'w': {
        if (sp.verb == 'w' && !std::holds_alternative<Error>(v)) {
          bad();
          break;
        }
        std::string body = plain(v);
        if (sp.prec >= 0 && sp.verb == 's' && body.size() > size_t(sp.prec)) {
          body.resize(size_t(sp.prec));
        }
        pad(&out, sp, body, false);
        break;
      }
      case 'q': {
        if (auto* s = std::get_if<std::string_view>(&v)) {
          pad(&out, sp, Quote(*s), false);
        } else if (auto* e = std::get_if<Error>(&v)) {
          pad(&out, sp, Quote(e->message()), false);
        } else {
          bad();
        }
        break;
      }
      case 'd':
      case 'o':
      case 'x':
      case 'X': {
        bool ok;
        std::string body = integer(v, sp, &ok);
        if (!ok) {
          if (auto* s = std::get_if<std::string_view>(&v);
              s && sp.verb != 'd' && sp.verb != 'o') {
            std::string h;
            for (unsigned char ch : *s) {
              h += sp.verb == 'x' ? fmt::format("{:02x}", ch)
                                  : fmt::format("{:02X}", ch);
            }
            pad(&out, sp, h, false);
          } else {
            bad();
          }
          break;
        }
        pad(&out, sp, body, true);
        break;
      }
      case 't':
        if (auto* b = std::get_if<bool>(&v)) {
          pad(&out, sp, *b ? "true" : "false", false);
        } else {
          bad();
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'g':
        if (auto* d = std::get_if<double>(&v)) {
          std::string body = formatFloat(*d, sp.verb, sp.prec);
          if (sp.plus && *d >= 0) body = "+" + body;
          pad(&out, sp, body, true);
        } else {
          bad();
        }
        break;
      default:
        bad();
    }
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += typeName(args[k].value()) + "=" + plain(args[k].value());
    }
    out += ")";
  }
  return out;
}

Error WrappedArg(std::string_view f, const std::vector<FmtArg>& args) {
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] != '%') continue;
    i++;
    while (i < f.size() && std::string_view("-+ 0#.0123456789").find(f[i]) !=
                               std::string_view::npos) {
      i++;
    }
    if (i >= f.size()) break;
    if (f[i] == '%') continue;
    if (argi >= args.size()) break;
    if (f[i] == 'w') {
      if (auto* e = std::get_if<Error>(&args[argi].value())) return *e;
    }
    argi++;
  }
  return Error();
}

}  // namespace truvel
