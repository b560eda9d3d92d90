#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/format.h"
#include "base/utf8.h"

namespace truvel {
namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped, backwards
// into buf ending at w; returns the new start and the integer part.
int fmtFrac(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

int fmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = char('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Mirrors the shape of Go's time.Duration.String.
  char buf[32];
  int w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8; write them backwards.
      buf[w] = '\xb5';
      w--;
      buf[w] = '\xc2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, &u);
    w = fmtInt(buf, w, u);
  } else {
    w--;
    buf[w] = 's';
    w = fmtFrac(buf, w, u, 9, &u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      w--;
      buf[w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        w--;
        buf[w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

namespace {

// The time package's own quoting, which is not strconv.Quote: printable
// ASCII stays (a quote and a backslash escaped), and every byte of a
// control character or of anything outside ASCII is written \xHH.
std::string quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      // A whole rune, or one invalid byte.
      size_t n;
      DecodeRune(s, i, &n);
      for (size_t j = 0; j < n; j++) {
        unsigned char b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      i += n;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(char(c));
    i++;
  }
  out.push_back('"');
  return out;
}

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},  // U+03BC Greek small mu
    {"ms", 1000000},
    {"s", 1000000000ULL},
    {"m", 60ULL * 1000000000ULL},
    {"h", 3600ULL * 1000000000ULL},
};

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  // Go's grammar: [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  auto invalid = [&] {
    return Fail(Error::New("time: invalid duration " + quote(orig)));
  };
  std::string_view s = orig;
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = uint64_t(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kMax) overflow = true;
      i++;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool fover = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        if (!fover) {
          if (f > (kMax - 1) / 10) {
            fover = true;  // further digits cannot matter
          } else {
            f = f * 10 + uint64_t(s[j] - '0');
            scale *= 10;
          }
        }
        j++;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) k++;
    if (k == 0) {
      return Fail(Error::New("time: missing unit in duration " + quote(orig)));
    }
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const Unit* unit = nullptr;
    for (const Unit& cand : kUnits) {
      if (cand.name == u) unit = &cand;
    }
    if (!unit) {
      return Fail(Error::New("time: unknown unit " + quote(u) +
                             " in duration " + quote(orig)));
    }
    if (v > kMax / unit->ns) return invalid();
    v *= unit->ns;
    if (f > 0) {
      v += uint64_t(double(f) * (double(unit->ns) / scale));
      if (v > kMax) return invalid();
    }
    // Checked before adding: two parts of 1<<63 would wrap to exactly 0.
    if (v > kMax - total) return invalid();
    total += v;
  }
  if (neg) return Duration(-int64_t(total - 1) - 1);
  if (total > kMax - 1) return invalid();
  return Duration(int64_t(total));
}

}  // namespace truvel
