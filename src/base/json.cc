#include "base/json.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "base/format.h"
#include "base/utf8.h"

namespace truvel {

namespace {

// Binary subtype marking a RawJson value; any other binary is a byte string.
constexpr uint64_t kRawSubtype = 0x52;  // 'R'

const char kHex[] = "0123456789abcdef";

bool htmlSafe(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

// Go's encodeState.string with HTML escaping.
void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    if (b < 0x80) {
      if (htmlSafe(b)) {
        i++;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(char(b));
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      i++;
      start = i;
      continue;
    }
    size_t size;
    char32_t r = DecodeRune(s, i, &size);
    if (r == 0xFFFD && size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += size;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out.push_back(kHex[r & 0xF]);
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

// Go's float encoder: shortest digits, 'f' form unless tiny or huge.
void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  double abs = std::fabs(f);
  bool sci = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(
      buf, buf + sizeof buf, f,
      sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out += s;
}

void writeValue(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(j.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(j.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      writeFloat(out, j.get<double>());
      break;
    case Json::value_t::string:
      writeString(out, j.get_ref<const std::string&>());
      break;
    case Json::value_t::binary: {
      const auto& bin = j.get_binary();
      std::string_view bytes(reinterpret_cast<const char*>(bin.data()),
                             bin.size());
      if (bin.has_subtype() && bin.subtype() == kRawSubtype) {
        out.append(bytes);
      } else {
        out.push_back('"');
        out += Base64Encode(bytes);
        out.push_back('"');
      }
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, k);
        out.push_back(':');
        writeValue(out, v);
      }
      out.push_back('}');
      break;
    }
  }
}

// ---- a validating scanner over JSON text, for raw values ----

class Scanner {
 public:
  Scanner(std::string_view text, int max_depth = 10000)
      : s_(text), max_depth_(max_depth) {}

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' ||
                                s_[pos_] == '\n' || s_[pos_] == '\r')) {
      pos_++;
    }
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool eat(char c) {
    if (peek() != c || atEnd()) return false;
    pos_++;
    return true;
  }
  Error err() const { return err_; }

  // One value starting at the current position (no leading space).
  bool value(int depth = 0) {
    if (atEnd()) return fail("unexpected end of JSON input");
    char c = s_[pos_];
    if (c == '{' || c == '[') {
      if (depth + 1 > max_depth_) {
        err_ = Error::New("json: exceeded max depth");
        return false;
      }
      char close = c == '{' ? '}' : ']';
      pos_++;
      skipSpace();
      if (eat(close)) return true;
      for (;;) {
        if (c == '{') {
          if (peek() != '"' || atEnd()) return fail("want object key");
          if (!string()) return false;
          skipSpace();
          if (!eat(':')) return fail("want ':' after object key");
          skipSpace();
        }
        if (!value(depth + 1)) return false;
        skipSpace();
        if (eat(',')) {
          skipSpace();
          continue;
        }
        if (eat(close)) return true;
        return fail(c == '{' ? "want ',' or '}'" : "want ',' or ']'");
      }
    }
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(pos_, lit.size()) == lit) {
        pos_ += lit.size();
        return true;
      }
    }
    return fail("invalid character");
  }

  bool string() {
    pos_++;  // opening quote
    while (pos_ < s_.size()) {
      unsigned char c = s_[pos_];
      if (c == '"') {
        pos_++;
        return true;
      }
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        pos_++;
        if (atEnd()) break;
        char e = s_[pos_];
        if (e == 'u') {
          for (int k = 1; k <= 4; k++) {
            if (pos_ + k >= s_.size() || !isxdigit((unsigned char)s_[pos_ + k]))
              return fail("invalid \\u escape in string");
          }
          pos_ += 5;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos)
          return fail("invalid escape in string");
      }
      pos_++;
    }
    return fail("unexpected end of JSON input");
  }

  bool number() {
    eat('-');
    if (eat('0')) {
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') pos_++;
    } else {
      return fail("invalid number");
    }
    if (eat('.')) {
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (peek() >= '0' && peek() <= '9') pos_++;
    }
    if (peek() == 'e' || peek() == 'E') {
      pos_++;
      if (!eat('+')) eat('-');
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (peek() >= '0' && peek() <= '9') pos_++;
    }
    return true;
  }

  // The whole text is one value.
  bool whole() {
    skipSpace();
    if (!value()) return false;
    skipSpace();
    if (!atEnd()) return fail("invalid character after top-level value");
    return true;
  }

  bool fail(std::string_view why) {
    err_ = Errorf("json: %s at offset %d", why, pos_);
    return false;
  }

  std::string_view text() const { return s_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  int max_depth_;
  Error err_;
};

// Copies valid JSON text without the space between tokens, escaping as Go's
// Compact does with HTML escaping on.
std::string compactValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_str = false;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (in_str) {
      if (c == '\\') {
        out.push_back(char(c));
        out.push_back(s[++i]);
        continue;
      }
      if (c == '"') in_str = false;
    } else {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_str = true;
    }
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == 0xE2 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 &&
        ((unsigned char)s[i + 2] & 0xFE) == 0xA8) {
      out += "\\u202";
      out.push_back(kHex[s[i + 2] & 0xF]);
      i += 2;
      continue;
    }
    out.push_back(char(c));
  }
  return out;
}

// Go's json.Indent with an empty prefix, over valid JSON text.
std::string indentValid(std::string_view s, int indent) {
  std::string out;
  out.reserve(s.size() * 2);
  int depth = 0;
  bool need_indent = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(size_t(d) * size_t(indent), ' ');
  };
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      newline(depth);
    }
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        depth++;
        need_indent = true;
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        depth--;
        if (need_indent) {
          need_indent = false;  // empty container stays on one line
        } else {
          newline(depth);
        }
        out.push_back(c);
        break;
      case '"': {
        size_t j = i + 1;
        while (s[j] != '"') j += s[j] == '\\' ? 2 : 1;
        out.append(s.substr(i, j + 1 - i));
        i = j;
        break;
      }
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The text with each invalid UTF-8 byte replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size;
    char32_t r = DecodeRune(s, i, &size);
    if (r == 0xFFFD && size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if ((unsigned char)s[i] < 0x80) {
      i++;
      continue;
    }
    size_t size;
    char32_t r = DecodeRune(s, i, &size);
    if (r == 0xFFFD && size == 1) return false;
    i += size;
  }
  return true;
}

// The folded form of `s` for case-insensitive key matching, as Go's
// decoder folds: ASCII letters to upper case, and each other rune to the
// smallest rune of its case-folding orbit. Of the runes outside ASCII only
// U+017F (long s), U+0131 (dotless i) and U+212A (Kelvin) fold onto ASCII
// letters, and our names are ASCII, so those three are all that can match;
// other runes are kept as they are.
std::string foldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : char(c));
      i++;
      continue;
    }
    size_t size;
    char32_t r = DecodeRune(s, i, &size);
    switch (r) {
      case 0x017F:
        out.push_back('S');
        break;
      case 0x0131:
        out.push_back('I');
        break;
      case 0x212A:
        out.push_back('K');
        break;
      default:
        out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

// Go's decoder reads a \u escape of a surrogate that is not the first half
// of a pair followed by its second half as U+FFFD; nlohmann refuses the
// text. Rewrites such escapes to \ufffd (same length, so error positions
// hold); nullopt when there is nothing to rewrite.
std::optional<std::string> fixSurrogateEscapes(std::string_view s) {
  auto hex4 = [&](size_t i, uint32_t* v) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
    uint32_t x = 0;
    for (size_t k = i + 2; k < i + 6; k++) {
      char c = s[k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      x = x << 4 | uint32_t(d);
    }
    *v = x;
    return true;
  };
  std::optional<std::string> out;
  bool in_str = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (!in_str) {
      in_str = c == '"';
      continue;
    }
    if (c == '"') {
      in_str = false;
      continue;
    }
    if (c != '\\') continue;
    uint32_t v, w;
    if (!hex4(i, &v)) {
      i++;  // a one-letter escape, or a bad one the parser reports
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF && hex4(i + 6, &w) && w >= 0xDC00 &&
        w <= 0xDFFF) {
      i += 11;  // a pair
      continue;
    }
    if (v >= 0xD800 && v <= 0xDFFF) {
      if (!out) out.emplace(s);
      out->replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return out;
}

// Decodes a JSON string literal (quotes included) that the scanner accepted.
std::string decodeKey(std::string_view literal) {
  std::string text = sanitizeUtf8(literal);
  if (auto fixed = fixSurrogateEscapes(text)) text = std::move(*fixed);
  try {
    return nlohmann::json::parse(text).get<std::string>();
  } catch (const std::exception&) {
    return std::string(literal);
  }
}

}  // namespace

// ---- writing ----

std::string DumpCompact(const Json& j) {
  std::string out;
  writeValue(out, j);
  return out;
}

std::string DumpIndent(const Json& j, int indent) {
  return indentValid(DumpCompact(j), indent);
}

Result<Json> RawJson(std::string_view text) {
  Scanner sc(text);
  if (!sc.whole()) return Fail(sc.err());
  std::string compact = compactValid(text);
  return Json::binary(std::vector<uint8_t>(compact.begin(), compact.end()),
                      kRawSubtype);
}

bool IsRawJson(const Json& j) {
  return j.is_binary() && j.get_binary().has_subtype() &&
         j.get_binary().subtype() == kRawSubtype;
}

std::string RawText(const Json& j) {
  if (!j.is_binary()) return "";
  const auto& bin = j.get_binary();
  return std::string(bin.begin(), bin.end());
}

Json JsonBytes(std::string_view bytes) {
  return Json::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

Result<std::string> CompactJson(std::string_view text) {
  Scanner sc(text);
  if (!sc.whole()) return Fail(sc.err());
  return compactValid(text);
}

Result<std::string> IndentJson(std::string_view text, int indent) {
  Scanner sc(text);
  if (!sc.whole()) return Fail(sc.err());
  return indentValid(text, indent);
}

std::string Base64Encode(std::string_view in) {
  static const char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 |
                 uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out.push_back(kAlpha[v >> 18]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
    out.push_back(kAlpha[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(kAlpha[v >> 18]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlpha[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view src) {
  // Go's StdEncoding, quantum by quantum, so that an error names the byte
  // Go names: a bad character itself, the start of a quantum cut short,
  // the end of input for a missing second '=', garbage after padding.
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto corrupt = [](size_t at) {
    return Fail(Errorf("illegal base64 data at input byte %d", at));
  };
  auto newline = [](char c) { return c == '\r' || c == '\n'; };
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (si < src.size()) {
    int dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool garbage = false;
    for (int j = 0; j < 4; j++) {
      if (si == src.size()) {
        if (j == 0) return out;
        return corrupt(si - size_t(j));
      }
      char in = src[si++];
      if (int v = val(in); v >= 0) {
        dbuf[j] = v;
        continue;
      }
      if (newline(in)) {
        j--;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: this quantum ends here.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && newline(src[si])) si++;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        si++;
      }
      while (si < src.size() && newline(src[si])) si++;
      garbage = si < src.size();
      dlen = j;
      break;
    }
    uint32_t v = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 |
                 uint32_t(dbuf[2]) << 6 | uint32_t(dbuf[3]);
    out.push_back(char(v >> 16));
    if (dlen >= 3) out.push_back(char(v >> 8));
    if (dlen == 4) out.push_back(char(v));
    if (garbage) return corrupt(si);
  }
  return out;
}

// ---- reading ----

Result<Json> ParseJson(std::string_view text, int max_depth) {
  // nlohmann skips a leading byte order mark; to Go it is a bad character.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail(Error::New(
        "json: parse error at line 1, column 1: syntax error while parsing "
        "value - invalid byte order mark"));
  }
  std::string fixed;
  if (!validUtf8(text)) {
    fixed = sanitizeUtf8(text);
    text = fixed;
  }
  if (auto f = fixSurrogateEscapes(text)) {
    fixed = std::move(*f);
    text = fixed;
  }
  // nlohmann has no depth bound of its own: count nesting first.
  int depth = 0;
  bool in_str = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_str) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        in_str = false;
      }
    } else if (c == '"') {
      in_str = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) {
        return Fail(Error::New("json: exceeded max depth"));
      }
    } else if (c == '}' || c == ']') {
      depth--;
    }
  }
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    std::string_view what = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return Fail(Errorf("json: %s", what));
  }
}

bool KeyFoldEqual(std::string_view key, std::string_view name) {
  return key == name || foldKey(key) == foldKey(name);
}

std::string_view JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "binary";
  }
}

JsonReader::JsonReader(const Json& obj, bool strict)
    : obj_(&obj), strict_(strict) {
  if (!obj.is_object()) {
    err_ = Errorf("want object, got %s", JsonTypeName(obj));
  }
}

const Json* JsonReader::lookup(std::string_view name) {
  known_.emplace_back(name);
  if (!err_.ok()) return nullptr;
  const Json* found = nullptr;
  std::string folded;
  for (const auto& [k, v] : obj_->items()) {
    if (k == name) {
      found = &v;
      continue;
    }
    if (folded.empty()) folded = foldKey(name);
    if (foldKey(k) == folded) found = &v;
  }
  return found;
}

const Json* JsonReader::Find(std::string_view name) { return lookup(name); }

void JsonReader::typeError(std::string_view name, std::string_view want,
                           const Json& got) {
  if (!err_.ok()) return;
  if (got.is_number_float()) {
    err_ = Errorf("field %q: want %s, got %s", name, want, DumpCompact(got));
  } else {
    err_ = Errorf("field %q: want %s, got %s", name, want, JsonTypeName(got));
  }
}

void JsonReader::Fail(std::string_view name, Error err) {
  if (!err_.ok() || err.ok()) return;
  err_ = Errorf("field %q: %w", name, err);
}

bool JsonReader::String(std::string_view name, std::string* out) {
  const Json* v = lookup(name);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_string()) {
    typeError(name, "string", *v);
    return false;
  }
  *out = v->get<std::string>();
  return true;
}

bool JsonReader::Bool(std::string_view name, bool* out) {
  const Json* v = lookup(name);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) {
    typeError(name, "bool", *v);
    return false;
  }
  *out = v->get<bool>();
  return true;
}

bool JsonReader::Double(std::string_view name, double* out) {
  const Json* v = lookup(name);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_number()) {
    typeError(name, "number", *v);
    return false;
  }
  *out = v->get<double>();
  return true;
}

bool JsonReader::intValue(std::string_view name, bool is_signed, int64_t min,
                          uint64_t max, std::string_view type_name, int64_t* s,
                          uint64_t* u) {
  const Json* v = lookup(name);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_number_integer()) {
    typeError(name, "integer", *v);
    return false;
  }
  bool in_range;
  if (v->is_number_unsigned()) {
    uint64_t x = v->get<uint64_t>();
    in_range = x <= max;
    *s = int64_t(x);
    *u = x;
  } else {
    int64_t x = v->get<int64_t>();
    in_range = is_signed
                   ? (x >= min && uint64_t(std::max<int64_t>(x, 0)) <= max)
                   : (x >= 0 && uint64_t(x) <= max);
    *s = x;
    *u = uint64_t(x);
  }
  if (!in_range) {
    err_ = Errorf("field %q: %s out of range for %s", name, DumpCompact(*v),
                  type_name);
    return false;
  }
  return true;
}

bool JsonReader::Time(std::string_view name, truvel::Time* out) {
  std::string text;
  if (!String(name, &text)) return false;
  auto t = ParseRFC3339(text);
  if (!t) {
    Fail(name, t.error());
    return false;
  }
  *out = *t;
  return true;
}

bool JsonReader::Duration(std::string_view name, truvel::Duration* out) {
  int64_t ns;
  if (!Int(name, &ns)) return false;
  *out = truvel::Duration(ns);
  return true;
}

bool JsonReader::Bytes(std::string_view name, std::string* out) {
  std::string text;
  if (!String(name, &text)) return false;
  auto b = Base64Decode(text);
  if (!b) {
    Fail(name, b.error());
    return false;
  }
  *out = std::move(*b);
  return true;
}

bool JsonReader::StringList(std::string_view name,
                            std::vector<std::string>* out) {
  const Json* v = lookup(name);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_array()) {
    typeError(name, "array of strings", *v);
    return false;
  }
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      typeError(name, "array of strings", *v);
      return false;
    }
  }
  *out = std::move(list);
  return true;
}

bool JsonReader::StringMap(std::string_view name,
                           std::map<std::string, std::string>* out) {
  const Json* v = lookup(name);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_object()) {
    typeError(name, "object of strings", *v);
    return false;
  }
  std::map<std::string, std::string> m;
  for (const auto& [k, e] : v->items()) {
    if (e.is_null()) {
      m[k] = "";
    } else if (e.is_string()) {
      m[k] = e.get<std::string>();
    } else {
      typeError(name, "object of strings", *v);
      return false;
    }
  }
  *out = std::move(m);
  return true;
}

bool JsonReader::Value(std::string_view name, Json* out) {
  const Json* v = lookup(name);
  if (v == nullptr) return false;
  *out = *v;
  return true;
}

bool JsonReader::Object(std::string_view name, const Json** out) {
  const Json* v = lookup(name);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_object()) {
    typeError(name, "object", *v);
    return false;
  }
  *out = v;
  return true;
}

bool JsonReader::Array(std::string_view name, const Json** out) {
  const Json* v = lookup(name);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_array()) {
    typeError(name, "array", *v);
    return false;
  }
  *out = v;
  return true;
}

Error JsonReader::Finish() const {
  if (!err_.ok() || !strict_) return err_;
  for (const auto& [k, v] : obj_->items()) {
    bool known = false;
    for (const std::string& name : known_) {
      if (KeyFoldEqual(k, name)) {
        known = true;
        break;
      }
    }
    if (!known) return Errorf("json: unknown field %q", k);
  }
  return Error();
}

Result<std::vector<RawMember>> RawMembers(std::string_view text) {
  Scanner sc(text);
  sc.skipSpace();
  if (sc.peek() != '{' || sc.atEnd()) {
    sc.fail("want an object");
    return Fail(sc.err());
  }
  std::vector<RawMember> members;
  sc.eat('{');
  sc.skipSpace();
  if (!sc.eat('}')) {
    for (;;) {
      if (sc.peek() != '"' || sc.atEnd()) {
        sc.fail("want object key");
        return Fail(sc.err());
      }
      size_t k0 = sc.pos();
      if (!sc.string()) return Fail(sc.err());
      std::string key = decodeKey(text.substr(k0, sc.pos() - k0));
      sc.skipSpace();
      if (!sc.eat(':')) {
        sc.fail("want ':' after object key");
        return Fail(sc.err());
      }
      sc.skipSpace();
      size_t v0 = sc.pos();
      if (!sc.value(1)) return Fail(sc.err());
      members.push_back({std::move(key), text.substr(v0, sc.pos() - v0)});
      sc.skipSpace();
      if (sc.eat(',')) {
        sc.skipSpace();
        continue;
      }
      if (sc.eat('}')) break;
      sc.fail("want ',' or '}'");
      return Fail(sc.err());
    }
  }
  sc.skipSpace();
  if (!sc.atEnd()) {
    sc.fail("invalid character after top-level value");
    return Fail(sc.err());
  }
  return members;
}

Result<std::string_view> RawField(std::string_view text,
                                  std::string_view name) {
  auto members = RawMembers(text);
  if (!members) return Fail(members.error());
  std::string_view found;
  std::string folded = foldKey(name);
  for (const RawMember& m : *members) {
    if (m.key == name || foldKey(m.key) == folded) found = m.value;
  }
  return found;
}

}  // namespace truvel
