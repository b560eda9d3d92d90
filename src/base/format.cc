/*
 * Turns Go-style format strings and tagged arguments into text. VSprintf scans the format, parses
 * each directive into a Spec, gets a body from plain, integer, formatFloat or Quote, and lets pad
 * apply the width. A verb that does not fit its argument, or a wrong argument count, puts a marker
 * in the output instead of failing. WrappedArg walks the same format again to find the error
 * behind a w verb, so both must agree on which directives use up an argument.
 */
#include "base/format.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace truvel {
namespace {

// Go's strconv.FormatFloat(f, 'g', -1, 64), the %v form: the shortest
// digits that read back exactly, with an exponent below 1e-4 and from 1e+06.
std::string shortestFloat(double f) {
  char buf[64];
  auto r =
      std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, size_t(r.ptr - buf));
  // The scientific form is made first to read its exponent. 123456 gives 1.23456e+05, so exp is 5
  // and the fixed form is used; 1234567 gives 1.234567e+06 and is returned as it is. NaN and
  // infinities have no exponent and must be filtered out by the caller.
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars rejects a leading plus, so it is skipped; a minus is kept as part of the number.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1),
                  sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(sci);
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string formatFloat(double v, char verb, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  switch (verb) {
    case 'f':
    case 'F':
      return fmt::format("{:.{}f}", v, prec < 0 ? 6 : prec);
    case 'e':
      return fmt::format("{:.{}e}", v, prec < 0 ? 6 : prec);
    default:
      if (prec >= 0) return fmt::format("{:.{}g}", v, prec);
      return shortestFloat(v);
  }
}

// One parsed directive. -1 means not given, which differs from 0: %.0f prints no decimals, %f
// prints six.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1, prec = -1;
  char verb = 0;
};

void pad(std::string* out, const Spec& sp, std::string_view body,
         bool numeric) {
  // Widths count runes, as Go's do.
  size_t w = sp.width < 0 ? 0 : size_t(sp.width);
  size_t runes = RuneCount(body);
  if (runes >= w) {
    out->append(body);
    return;
  }
  size_t fill = w - runes;
  // Minus wins over zero, since zeros on the right would change a number.
  if (sp.minus) {
    out->append(body);
    out->append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after a sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    // -42 in width 6 has fill 3 and becomes -00042.
    out->append(body.substr(0, sign));
    out->append(fill, '0');
    out->append(body.substr(sign));
  } else {
    out->append(fill, ' ');
    out->append(body);
  }
}

// The first `prec` runes of s (all of it when prec < 0), as Go's precision
// limits a text.
std::string truncateRunes(std::string_view s, int prec) {
  if (prec < 0) return std::string(s);
  size_t i = 0;
  for (int k = 0; k < prec && i < s.size(); k++) {
    size_t n;
    // Stepping by whole runes never cuts a multi-byte character: 2 runes of héllo are 3 bytes.
    DecodeRune(s, i, &n);
    i += n;
  }
  return std::string(s.substr(0, i));
}

std::string typeName(const FmtArg::Value& v) {
  // Case numbers are positions in FmtArg::Value, so reordering that variant can change the names
  // printed here without a compile error.
  switch (v.index()) {
    case 0:
      return "string";
    case 1:
      return "int";
    case 2:
      return "uint";
    case 3:
      return "float64";
    case 4:
      return "bool";
    case 5:
      return "error";
    default:
      return "time.Duration";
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

// Handles the three integer-like kinds; a Duration counts as its raw tick number. For others *ok
// is false and the caller picks another form. Sign and magnitude are kept apart so that the base
// prefix goes between them: -255 with %#x gives -0xff.
std::string integer(const FmtArg::Value& v, const Spec& sp, bool* ok) {
  bool neg = false;
  uint64_t mag;
  if (auto* i = std::get_if<int64_t>(&v)) {
    neg = *i < 0;
    // Subtracting in unsigned arithmetic is defined even for INT64_MIN, whose magnitude 2^63 has
    // no int64_t form.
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
    case 'o':
      digits = fmt::format("{:o}", mag);
      break;
    case 'x':
      digits = fmt::format("{:x}", mag);
      break;
    case 'X':
      digits = fmt::format("{:X}", mag);
      break;
    default:
      digits = std::to_string(mag);
      break;
  }
  // 8 becomes 010, but 0 stays 0 since it already starts with a zero.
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
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    // A real U+FFFD in the text is three bytes long; length 1 marks a byte that is not valid
    // UTF-8, which is written in hex, e.g. \xff.
    if (r == kRuneError && n == 1) {
      uint8_t c = uint8_t(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      i++;
      continue;
    }
    // Both are printable characters, so this test has to come before IsPrint.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(char(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      if (std::string_view e = ShortEscape(r, true); !e.empty()) {
        out += e;
      } else if (r < ' ' || r == 0x7F) {
        out += "\\x";
        out.push_back(hex[r >> 4]);
        out.push_back(hex[r & 15]);
      } else if (r < 0x10000) {
        out += fmt::format("\\u{:04x}", uint32_t(r));
      } else {
        out += fmt::format("\\U{:08x}", uint32_t(r));
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// An empty result means no short form, so the caller must supply its own. With bell_vtab false, \a
// and \v count as having none.
std::string_view ShortEscape(char32_t r, bool bell_vtab) {
  switch (r) {
    case '\a':
      return bell_vtab ? "\\a" : "";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return bell_vtab ? "\\v" : "";
    default:
      return "";
  }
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
    // A leading 0 is a flag here, not part of the width: %05d gives zero set and width 5.
    for (; i < f.size(); i++) {
      char fl = f[i];
      if (fl == '-')
        sp.minus = true;
      else if (fl == '+')
        sp.plus = true;
      else if (fl == ' ')
        sp.space = true;
      else if (fl == '0')
        sp.zero = true;
      else if (fl == '#')
        sp.sharp = true;
      else
        break;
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
    // %% takes no argument, so argi must not move; WrappedArg keeps the same rule.
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    // Formatting goes on after a missing argument: "%d %d" with only 1 gives "1 %!d(MISSING)".
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even if the verb does not fit it, so later verbs keep their own
    // arguments.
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
        if (sp.verb == 's') body = truncateRunes(body, sp.prec);
        pad(&out, sp, body, false);
        break;
      }
      case 'q': {
        if (auto* s = std::get_if<std::string_view>(&v)) {
          pad(&out, sp, Quote(truncateRunes(*s, sp.prec)), false);
        } else if (auto* e = std::get_if<Error>(&v)) {
          pad(&out, sp, Quote(truncateRunes(e->message(), sp.prec)), false);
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
          // Text under x or X is dumped byte by byte, two digits each: hi gives 6869.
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
  // Leftovers are reported, not dropped: a spare integer 2 adds %!(EXTRA int=2).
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

// Finds the error to wrap by counting arguments in step with VSprintf; a drift would pick the
// wrong one. For "%s: %w" the w meets argi 1. The first w holding an Error wins, and without one
// the result is empty.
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
