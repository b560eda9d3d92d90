#include "daemonclient/wire.h"

#include <fmt/format.h>

#include <cstring>

#include "base/format.h"
#include "base/json.h"

namespace truvel::daemonclient::wire {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string Base64Encode(std::string_view in) {
  return truvel::Base64Encode(in);
}

Result<std::string> Base64Decode(std::string_view in) {
  return truvel::Base64Decode(in);
}

std::string FormatTime(Time t) {
  if (t.time_since_epoch().count() == 0) return "0001-01-01T00:00:00Z";
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs--;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y,
                                m, d, rem / 3600, rem / 60 % 60, rem % 60);
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

Result<Time> ParseTime(std::string_view s) {
  auto bad = [&] {
    return Fail(Errorf("parsing time %q: not an RFC 3339 time", s));
  };
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' ||
      !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) {
        frac += (s[pos] - '0') * scale;
        scale /= 10;
      }
      pos++;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() ||
        s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (int64_t(oh) * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 &&
      frac == 0 && offset == 0) {
    return Time{};
  }
  int64_t days = daysFromCivil(y, unsigned(mo), unsigned(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  // The nanosecond count covers the years 1678 to 2262.
  constexpr int64_t kMaxSecs = INT64_MAX / 1000000000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) {
    return Fail(Errorf("parsing time %q: year outside 1678 to 2262", s));
  }
  return Time{std::chrono::nanoseconds(secs * 1000000000 + frac)};
}

std::string Dump(const Json& j) { return DumpCompact(j); }

std::string DumpIndent(const Json& j, int indent) {
  return truvel::DumpIndent(j, indent);
}

Result<Json> Parse(std::string_view text) { return ParseJson(text, 1000); }

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* hit = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) {
      hit = &it.value();
      break;
    }
    if (!hit && KeyFoldEqual(it.key(), key)) hit = &it.value();
  }
  if (hit && hit->is_null()) return nullptr;
  return hit;
}

Error TypeError(std::string_view key, const Json& got, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into field %q of type %s",
                JsonTypeName(got), key, want);
}

Error NotObject(const Json& got, std::string_view record) {
  return Errorf("json: cannot unmarshal %s into record %s", JsonTypeName(got),
                record);
}

Error Get(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Find(obj, key);
  if (!v) return {};
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get_ref<const std::string&>();
  return {};
}

Error Get(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Find(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  out = v->get<bool>();
  return {};
}

Error Get(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = Find(obj, key);
  if (!v) return {};
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return TypeError(key, *v, "int64");
    }
    out = int64_t(v->get<uint64_t>());
    return {};
  }
  if (!v->is_number_integer()) return TypeError(key, *v, "int64");
  out = v->get<int64_t>();
  return {};
}

Error Get(const Json& obj, std::string_view key, uint64_t& out) {
  const Json* v = Find(obj, key);
  if (!v) return {};
  if (!v->is_number_unsigned()) return TypeError(key, *v, "uint64");
  out = v->get<uint64_t>();
  return {};
}

Error Get(const Json& obj, std::string_view key, std::optional<int64_t>& out) {
  const Json* v = Find(obj, key);
  if (!v) return {};
  int64_t n = 0;
  if (Error e = Get(obj, key, n)) return e;
  out = n;
  return {};
}

Error Get(const Json& obj, std::string_view key, Duration& out) {
  int64_t n = out.count();
  if (Error e = Get(obj, key, n)) return e;
  out = Duration(n);
  return {};
}

Error Get(const Json& obj, std::string_view key, Time& out) {
  const Json* v = Find(obj, key);
  if (!v) return {};
  if (!v->is_string()) return TypeError(key, *v, "time");
  auto t = ParseTime(v->get_ref<const std::string&>());
  if (!t) return t.error();
  out = *t;
  return {};
}

Error Get(const Json& obj, std::string_view key, Header& out) {
  const Json* v = Find(obj, key);
  if (!v) return {};
  if (!v->is_object()) return TypeError(key, *v, "header map");
  Header h;
  for (auto it = v->begin(); it != v->end(); ++it) {
    auto& list = h[it.key()];
    if (it.value().is_null()) continue;
    if (!it.value().is_array()) return TypeError(key, it.value(), "[]string");
    for (const Json& s : it.value()) {
      if (!s.is_string()) return TypeError(key, s, "string");
      list.push_back(s.get<std::string>());
    }
  }
  out = std::move(h);
  return {};
}

Error GetBytes(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Find(obj, key);
  if (!v) return {};
  if (!v->is_string()) return TypeError(key, *v, "[]byte");
  auto b = Base64Decode(v->get_ref<const std::string&>());
  if (!b) return Errorf("json: field %q: %v", key, b.error());
  out = std::move(*b);
  return {};
}

Error GetRaw(const Json& obj, std::string_view key, Json& out) {
  const Json* v = Find(obj, key);
  if (!v) return {};
  out = *v;
  return {};
}

Result<std::optional<std::string_view>> RawFind(std::string_view text,
                                                std::string_view key) {
  auto members = RawMembers(text);
  if (!members) return Fail(members.error());
  std::optional<std::string_view> hit;
  for (const RawMember& m : *members) {
    if (m.key == key) return std::optional<std::string_view>(m.value);
    if (!hit && KeyFoldEqual(m.key, key)) hit = m.value;
  }
  return hit;
}

Result<std::vector<std::string_view>> RawElements(std::string_view text) {
  // Checked whole first, so the walk below only has to find where each
  // element ends.
  if (auto ok = RawJson(text); !ok) return Fail(ok.error());
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) i++;
  if (i == text.size() || text[i] != '[') {
    return Fail(Error::New("json: want an array"));
  }
  i++;
  std::vector<std::string_view> out;
  for (;;) {
    while (i < text.size() && (isSpace(text[i]) || text[i] == ',')) i++;
    if (i >= text.size() || text[i] == ']') break;
    size_t start = i;
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); i++) {
      char c = text[i];
      if (in_string) {
        if (c == '\\') {
          i++;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) {
            i++;
            break;
          }
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;  // the array's own end, after a scalar
        if (--depth == 0) {
          i++;
          break;
        }
      } else if (depth == 0 && (c == ',' || isSpace(c))) {
        break;
      }
    }
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

Json HeaderJson(const Header& h) {
  Json j = Json::object();
  for (const auto& [k, vals] : h) {
    Json list = Json::array();
    for (const auto& v : vals) list.push_back(v);
    j[k] = std::move(list);
  }
  return j;
}

}  // namespace truvel::daemonclient::wire
