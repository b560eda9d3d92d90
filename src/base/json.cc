/*
 * Turns Json values into text and back, and reads typed fields out of parsed objects. Parsing,
 * validating and the raw-text helpers are all driven by JsonTokenizer tokens; parsing builds the
 * tree bottom-up from them, while the raw helpers return slices of the caller's text. Binary
 * values with a subtype carry ready-made JSON text through the tree, and the writer copies that
 * text out as it stands. JsonReader looks members up without regard to ASCII case and keeps the
 * first error; later reads then do nothing, so a caller may read field after field and ask Finish
 * once at the end.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <unordered_map>

#include "base/format.h"
#include "base/json_token.h"
#include "base/utf8.h"

namespace truvel {

namespace {

// Binary subtype marking a RawJson value; any other binary is a byte string.
constexpr uint64_t kRawSubtype = 0x52;  // 'R'
// A number no double holds, kept as its text (see IsOutOfRangeNumber).
constexpr uint64_t kBigNumberSubtype = 0x4E;  // 'N'

const char kHex[] = "0123456789abcdef";

// Asked for ASCII bytes; true means the byte goes out unchanged. DEL (0x7F) counts as unchanged.
bool htmlSafe(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

// Go's encodeState.string with HTML escaping.
void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  // `start` is the first byte not yet copied. Plain bytes only advance i; an escape first flushes
  // s[start, i) and then moves start past what it replaced. For a<b the '<' at 1 flushes "a" and
  // sets start to 2, and the append after the loop adds "b".
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    if (b < 0x80) {
      if (htmlSafe(b)) {
        i++;
        continue;
      }
      out.append(s.substr(start, i - start));
      if (b == '\\' || b == '"') {
        out.push_back('\\');
        out.push_back(char(b));
      } else if (std::string_view e = ShortEscape(b, false); !e.empty()) {
        out += e;
      } else {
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
    // The size tells a bad byte from a U+FFFD that really is in the text: that one takes three
    // bytes in UTF-8 and is copied like other runes.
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
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  double abs = std::fabs(f);
  // Zero is excluded by hand, as it would otherwise pass the "tiny" test. 1e-6 itself is still
  // written in fixed form, 1e21 already in scientific.
  bool sci = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // fixed form is used only below 1e21, so its length stays far under the buffer's 64 bytes.
  auto res = std::to_chars(
      buf, buf + sizeof buf, f,
      sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    size_t n = s.size();
    // to_chars writes at least two exponent digits, so 1e-07 is shortened to 1e-7. Positive
    // exponents start at 21 here and need no such step; in 1e-100 the fourth character from the
    // end is '-', so it is left alone.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out += s;
}

// Appends to `out` and calls itself for nested values, so stack use grows with the depth of the
// tree.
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
      // These bytes go out unquoted and unchecked, so they must already be valid JSON: RawJson
      // validates its text, and numberValue stores a number token. Any other binary becomes a
      // base64 string.
      if (bin.has_subtype() && (bin.subtype() == kRawSubtype ||
                                bin.subtype() == kBigNumberSubtype)) {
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
      // Members come out in the order the object stores them, and keys get the same escapes as
      // string values.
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

// Walks the whole of `text` as one JSON value (white space around it
// allowed), calling `each(tok, tokenizer)` for every token.
template <class F>
Error walk(std::string_view text, int max_depth, F&& each) {
  JsonTokenizer t(max_depth);
  for (;;) {
    JsonTok tok = t.Next(text, true);
    if (tok == JsonTok::kError) return t.error();
    if (tok == JsonTok::kEnd) return JsonCheckRest(text, t.end());
    // An error from the callback ends the walk and is returned as it is. kEnd and kError are
    // handled above, so the callback does not see them.
    if (Error e = each(tok, t)) return e;
  }
}

// Accepts every token, so what can fail is the tokenizer itself, with its depth limit, or the
// check of what follows the value.
Error validate(std::string_view text, int max_depth = 10000) {
  return walk(text, max_depth,
              [](JsonTok, const JsonTokenizer&) { return Error(); });
}

// Writes valid JSON text again from its tokens: compact (indent < 0), or
// as Go's json.Indent with an empty prefix (one member per line, `"key":
// value`, empty containers as {} and []). With `escape`, strings get the
// escapes Go's Compact applies with HTML escaping on.
std::string reformat(std::string_view s, int indent, bool escape) {
  std::string out;
  out.reserve(s.size());
  JsonTokenizer t;
  // Its size is also the current nesting depth, from which newline() works out the indentation.
  std::vector<bool> empty;  // per open container: nothing in it yet
  // Set between a key and its value, so that the value gets neither a comma nor a new line before
  // it.
  bool after_key = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(empty.size() * size_t(indent), ' ');
  };
  for (;;) {
    const JsonTok tok = t.Next(s, true);
    // An error merely ends the loop and leaves the text cut short, so the input must be known to
    // be valid: the callers validate it first or pass DumpCompact's output.
    if (tok == JsonTok::kEnd || tok == JsonTok::kError) break;
    const std::string_view span = s.substr(t.start(), t.end() - t.start());
    if (tok == JsonTok::kEndObject || tok == JsonTok::kEndArray) {
      // Popped before the new line, so the closing bracket is indented like the line that opened
      // the container. An empty container gets no new line and closes as {} or [].
      const bool was_empty = empty.back();
      empty.pop_back();
      if (!was_empty && indent >= 0) newline();
      out.push_back(tok == JsonTok::kEndObject ? '}' : ']');
      continue;
    }
    // Reached for a key, an array element or a container inside an array. In {"a":1,"b":2} the key
    // "a" finds empty.back() true and gets no comma, 1 skips this block as it follows a key, and
    // "b" gets the comma.
    if (!empty.empty() && !after_key) {
      if (!empty.back()) out.push_back(',');
      empty.back() = false;
      if (indent >= 0) newline();
    }
    after_key = false;
    if (tok == JsonTok::kBeginObject || tok == JsonTok::kBeginArray) {
      out.push_back(tok == JsonTok::kBeginObject ? '{' : '[');
      empty.push_back(true);
      continue;
    }
    if (tok != JsonTok::kString || !escape) {
      out.append(span);
    } else {
      for (size_t i = 0; i < span.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(span[i]);
        if (c == '\\') {
          out.append(span.substr(i, 2));
          i++;
        } else if (c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else if (c == 0xE2 && i + 2 < span.size() &&
                   static_cast<unsigned char>(span[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(span[i + 2]) & 0xFE) == 0xA8) {
          out += "\\u202";
          out.push_back(kHex[span[i + 2] & 0xF]);
          i += 2;
        } else {
          out.push_back(char(c));
        }
      }
    }
    if (t.key()) {
      out += indent >= 0 ? ": " : ":";
      after_key = true;
    }
  }
  return out;
}

// The input must already be valid; see the error case in reformat.
std::string compactValid(std::string_view s) { return reformat(s, -1, true); }

// Strings keep their bytes here: no escapes are added, and those present stay as written.
std::string indentValid(std::string_view s, int indent) {
  return reformat(s, indent, false);
}

// Go's key folding, one unit at a time: an ASCII letter in upper case,
// one of the three runes that fold onto ASCII letters as that letter, and
// any other rune (or invalid byte) as its bytes, which match only
// themselves. Our names are ASCII, so nothing else can fold onto them.
struct FoldUnit {
  char ascii;  // 0 when `bytes` stands for itself
  std::string_view bytes;
  bool operator==(const FoldUnit& o) const {
    // Units with a letter compare by that letter alone, so a long s matches a plain 's' although
    // their bytes differ. Without a letter on either side the bytes must be equal.
    return ascii != 0 ? ascii == o.ascii : o.ascii == 0 && bytes == o.bytes;
  }
};

unsigned char asciiUpper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

constexpr size_t npos = std::string_view::npos;

// For texts of one length: npos when an ASCII byte of one differs from the
// other's without regard to case, else the length of the ASCII prefix
// that matches (the whole length when both are ASCII alone).
size_t asciiFoldPrefix(std::string_view a, std::string_view b) {
  // `b` is indexed up to a.size(), so a shorter `b` would be read past its end; KeyFoldEqual and
  // JsonFindEach compare the sizes first.
  for (size_t i = 0; i < a.size(); i++) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    // Stops when either byte is not ASCII, even if the other is: a rune such as the Kelvin sign
    // may still match a single letter, which needs decoding.
    if ((x | y) >= 0x80) return i;
    if (x != y && asciiUpper(x) != asciiUpper(y)) return npos;
  }
  return a.size();
}

bool asciiOnly(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Reads the unit at *i and moves *i past it; *i must be inside `s`. The two texts of a comparison
// may advance by different amounts.
FoldUnit nextFold(std::string_view s, size_t* i) {
  unsigned char c = static_cast<unsigned char>(s[*i]);
  if (c < 0x80) {
    (*i)++;
    return {c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : char(c), {}};
  }
  size_t size;
  char32_t r = DecodeRune(s, *i, &size);
  std::string_view bytes = s.substr(*i, size);
  *i += size;
  switch (r) {
    // The long s, the dotless i and the Kelvin sign, in that order of cases.
    case 0x017F:
      return {'S', bytes};
    case 0x0131:
      return {'I', bytes};
    case 0x212A:
      return {'K', bytes};
    default:
      return {0, bytes};
  }
}

// A number token as nlohmann holds numbers: integers as int64 or uint64
// while they fit, anything else as a double.
Json numberValue(std::string_view t) {
  // `t` must be a non-empty number token. 18446744073709551615 still fits uint64; one more
  // overflows and falls through to the double below. 1.0 and 1e2 are doubles from the start, so
  // integer fields refuse them.
  const char* b = t.data();
  const char* e = t.data() + t.size();
  if (t.find_first_of(".eE") == std::string_view::npos) {
    // The sign picks the type: even a small number such as 5 is held as unsigned, which intValue
    // has a branch for.
    if (t[0] == '-') {
      int64_t v;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) return Json(v);
    } else {
      uint64_t v;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) return Json(v);
    }
  }
  double d;
  auto r = std::from_chars(b, e, d);
  // from_chars reports overflow and underflow with the same code and leaves d unset, so strtod is
  // asked to tell them apart.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, as strtod has it. Overflow has no value
    // but is valid JSON: it keeps its text, so that a value holding one
    // still reads, and only a field that needs the number fails.
    std::string copy(t);
    // strtod needs a terminated string, hence the copy. 1e400 gives infinity and is kept as text;
    // 1e-400 gives 0.
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) {
      return Json::binary(std::vector<uint8_t>(t.begin(), t.end()),
                          kBigNumberSubtype);
    }
  }
  return Json(d);
}

// An object from its members in input order. A key written more than once
// keeps one member, at the place of the one that wins: the last that is
// not null, else the last (null counts as absent, so a later null leaves
// an earlier value, as a decoder applying members in order does). Keys
// that differ only in case stay apart for JsonFind to choose among.
Json makeObject(std::vector<std::pair<std::string, Json>>& members) {
  // Moves the keys and values out of `members`; ParseJson clears the vector before it fills it
  // again.
  const size_t n = members.size();
  std::vector<bool> drop;  // sized at the first repeat: most objects have none
  auto dropped = [&](size_t i) { return !drop.empty() && drop[i]; };
  // Marks the loser of two members with one key and returns the winner's index. For 1 then null
  // the earlier stays; for null then null, or 1 then 2, the later does.
  auto settle = [&](size_t earlier, size_t later) {
    if (drop.empty()) drop.assign(n, false);
    if (!members[later].second.is_null() || members[earlier].second.is_null()) {
      drop[earlier] = true;
      return later;
    }
    drop[later] = true;
    return earlier;
  };
  size_t kept = n;
  // For few members comparing pairs avoids building a hash table. At most one earlier member with
  // a given key is still undropped, so the inner loop can stop at the first hit. With values 1,
  // null, 2 for one key, the second is dropped, then the first, leaving 2 and kept at 1.
  if (n > 1 && n <= 16) {
    for (size_t i = 1; i < n; i++) {
      for (size_t j = 0; j < i; j++) {
        if (!dropped(j) && members[j].first == members[i].first) {
          settle(j, i);
          kept--;
          break;
        }
      }
    }
  } else if (n > 16) {
    // The views point at the keys inside `members`, so nothing may be moved out until this table
    // is gone. Each entry holds the index of the key's current winner.
    std::unordered_map<std::string_view, size_t> seen;
    seen.reserve(n);
    for (size_t i = 0; i < n; i++) {
      auto [it, fresh] = seen.try_emplace(members[i].first, i);
      if (!fresh) {
        it->second = settle(it->second, i);
        kept--;
      }
    }
  }
  Json obj = Json::object();
  // Straight into the object's vector, sized once: ordered_map's own insert
  // searches it linearly, which made large objects quadratic, and growing it
  // copies every member (its keys are const, so nothing moves).
  auto& vec =
      static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
  vec.reserve(kept);
  // Appending straight to the vector bypasses the map's own check for repeated keys, so uniqueness
  // rests on the pass above.
  for (size_t i = 0; i < n; i++) {
    if (!dropped(i)) {
      vec.emplace_back(std::move(members[i].first),
                       std::move(members[i].second));
    }
  }
  return obj;
}

}  // namespace

// ---- writing ----

std::string DumpCompact(const Json& j) {
  std::string out;
  writeValue(out, j);
  return out;
}

std::string DumpIndent(const Json& j, int indent) {
  // The compact text is tokenized again, so the contents of RawJson values are laid out too. A
  // negative indent leaves the text compact.
  return indentValid(DumpCompact(j), indent);
}

Result<Json> RawJson(std::string_view text) {
  // The check has to come first, since writeValue later copies the stored bytes without looking at
  // them. Compacting with escapes makes them match the style of the rest of the output.
  if (Error e = validate(text)) return Fail(e);
  std::string compact = compactValid(text);
  return Json::binary(std::vector<uint8_t>(compact.begin(), compact.end()),
                      kRawSubtype);
}

bool IsRawJson(const Json& j) {
  return j.is_binary() && j.get_binary().has_subtype() &&
         j.get_binary().subtype() == kRawSubtype;
}

bool IsOutOfRangeNumber(const Json& j) {
  return j.is_binary() && j.get_binary().has_subtype() &&
         j.get_binary().subtype() == kBigNumberSubtype;
}

std::string RawText(const Json& j) {
  // An empty result means "not binary" or "no bytes". For a JsonBytes value this gives the bytes
  // themselves, not JSON text.
  if (!j.is_binary()) return "";
  const auto& bin = j.get_binary();
  return std::string(bin.begin(), bin.end());
}

Json JsonBytes(std::string_view bytes) {
  // No subtype is set, which is what makes writeValue emit a base64 string instead of the bare
  // bytes.
  return Json::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

Result<std::string> CompactJson(std::string_view text) {
  if (Error e = validate(text)) return Fail(e);
  return compactValid(text);
}

Result<std::string> IndentJson(std::string_view text, int indent) {
  if (Error e = validate(text)) return Fail(e);
  return indentValid(text, indent);
}

std::string Base64Encode(std::string_view in) {
  static const char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every three bytes, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four groups of six: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46 and so "TWFu".
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 |
                 uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out.push_back(kAlpha[v >> 18]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
    out.push_back(kAlpha[v & 63]);
  }
  size_t rest = in.size() - i;
  // One byte left gives two characters and "==", two give three and "=": "M" is "TQ==" and "Ma" is
  // "TWE=". The bits not covered by input are zero.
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
  // Each pass decodes one quantum of up to four characters, ignoring line breaks among them.
  while (si < src.size()) {
    int dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool garbage = false;
    for (int j = 0; j < 4; j++) {
      // Running out before a quantum's first character is the normal end. Otherwise, with no line
      // breaks inside, si - j is where the quantum began: "QUI" stops at si 3 with j 3 and names
      // byte 0.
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
        // Cancels the loop's j++, so a line break does not use up a place in the quantum.
        j--;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: this quantum ends here.
      if (j < 2) return corrupt(si - 1);
      // After two characters a second '=' is required, though line breaks may stand between the
      // two. After three, the one already read is enough.
      if (j == 2) {
        while (si < src.size() && newline(src[si])) si++;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        si++;
      }
      while (si < src.size() && newline(src[si])) si++;
      // Only noted here; the error is returned below, with si on the first byte after the padding
      // that is not a line break.
      garbage = si < src.size();
      dlen = j;
      break;
    }
    // Places never filled are zero, and dlen characters yield dlen - 1 bytes: "TWE=" has dlen 3
    // and gives 'M' and 'a'. Leftover low bits are dropped without a check.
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
  // One frame a level of nesting, kept when the level closes so that the
  // next object at that depth fills the same members vector again.
  struct Frame {
    // Says which of `array` and `members` this level fills. `key` holds an object's latest key
    // until its value arrives.
    bool object = false;
    Json array;
    std::vector<std::pair<std::string, Json>> members;
    std::string key;
  };
  std::vector<Frame> stack;
  // The number of open levels. The stack may be longer, as closed frames stay for reuse, so the
  // current frame is stack[depth - 1] and not stack.back().
  size_t depth = 0;
  Json root;
  auto open = [&](bool object) {
    if (stack.size() == depth) stack.emplace_back();
    // Taken after the emplace_back, which may move the frames.
    Frame& f = stack[depth++];
    f.object = object;
    f.members.clear();
    if (!object) f.array = Json::array();
  };
  // Stores a finished value in the innermost open container, or as the root when none is open.
  auto put = [&](Json v) {
    if (depth == 0) {
      root = std::move(v);
      return;
    }
    Frame& f = stack[depth - 1];
    if (f.object) {
      f.members.emplace_back(std::move(f.key), std::move(v));
    } else {
      f.array.get_ref<Json::array_t&>().push_back(std::move(v));
    }
  };
  // For {"a":[1]}, the object opens level 1, the key is stored, the array opens level 2 and takes
  // 1. Closing the array puts it under "a"; closing the object leaves depth 0, so put makes it the
  // root.
  Error err = walk(text, max_depth, [&](JsonTok tok, const JsonTokenizer& t) {
    std::string_view span = text.substr(t.start(), t.end() - t.start());
    switch (tok) {
      case JsonTok::kBeginObject:
        open(true);
        break;
      case JsonTok::kBeginArray:
        open(false);
        break;
      case JsonTok::kEndObject: {
        // The depth drops before put runs, so the finished object lands in its parent and not in
        // its own frame.
        Json obj = makeObject(stack[--depth].members);
        put(std::move(obj));
        break;
      }
      case JsonTok::kEndArray: {
        Json arr = std::move(stack[--depth].array);
        put(std::move(arr));
        break;
      }
      case JsonTok::kString:
        if (t.key()) {
          stack[depth - 1].key = DecodeJsonString(span);
        } else {
          put(Json(DecodeJsonString(span)));
        }
        break;
      case JsonTok::kNumber: {
        put(numberValue(span));
        break;
      }
      case JsonTok::kTrue:
        put(Json(true));
        break;
      case JsonTok::kFalse:
        put(Json(false));
        break;
      case JsonTok::kNull:
        put(Json(nullptr));
        break;
      default:
        break;
    }
    return Error();
  });
  // What was built up to the error is discarded.
  if (err) return Fail(err);
  return root;
}

bool KeyFoldEqual(std::string_view key, std::string_view name) {
  // ASCII folds byte for byte, so texts of that alone (nearly every key)
  // are settled without decoding runes; the rest goes the long way from
  // the first byte that is not ASCII.
  size_t i = 0, j = 0;
  // Texts of different length can still match when a rune is involved, as the long s takes two
  // bytes and 's' one; two ASCII texts of different length cannot.
  if (key.size() == name.size()) {
    i = j = asciiFoldPrefix(key, name);
    if (i == npos) return false;
    if (i == key.size()) return true;
  } else if (asciiOnly(key) && asciiOnly(name)) {
    return false;
  }
  // Everything before i and j has matched as ASCII, so both stand at the start of a rune.
  while (i < key.size() && j < name.size()) {
    if (!(nextFold(key, &i) == nextFold(name, &j))) return false;
  }
  // Both must be used up, or a mere prefix would count as equal.
  return i == key.size() && j == name.size();
}

const Json* JsonFind(const Json& obj, std::string_view name) {
  const Json* out = nullptr;
  // The result points into `obj`, so it holds only while that object lives unchanged. nullptr
  // means no such member; a null member is returned as a pointer to it.
  JsonFindEach(obj, {&name, 1}, {&out, 1});
  return out;
}

void JsonFindEach(const Json& obj, std::span<const std::string_view> names,
                  std::span<const Json*> out) {
  // `out` needs at least as many entries as `names`. Clearing it first means that missing names,
  // and a value that is no object, read as nullptr.
  std::fill(out.begin(), out.end(), nullptr);
  if (!obj.is_object()) return;
  bool names_ascii = true;
  for (std::string_view n : names) names_ascii = names_ascii && asciiOnly(n);
  // From the last member back: the first match that is not null wins, and
  // a null one stands only until then. `done` marks the names that have
  // won (all names past the 64th are checked each time).
  const auto& members = obj.get_ref<const Json::object_t&>();
  uint64_t done = 0;
  // Names still without a non-null match; at zero the scan can stop before reaching the first
  // member.
  size_t open = names.size();
  for (auto it = members.rbegin(); it != members.rend() && open > 0; ++it) {
    const std::string& key = it->first;
    const bool ascii = names_ascii && asciiOnly(key);
    for (size_t i = 0; i < names.size(); i++) {
      // Shifting by 64 or more is undefined, so later names get no bit, and the test of `had`
      // below takes the place of `done`.
      const uint64_t bit = i < 64 ? uint64_t(1) << i : 0;
      if ((done & bit) != 0) continue;
      const Json* had = out[i];
      if (bit == 0 && had != nullptr && !had->is_null()) continue;
      // ASCII texts match only at equal length, so this settles most pairs by size without
      // repeating the scans in KeyFoldEqual.
      const bool match = ascii
                             ? key.size() == names[i].size() &&
                                   asciiFoldPrefix(key, names[i]) == key.size()
                             : KeyFoldEqual(key, names[i]);
      if (!match) continue;
      // Searching {"A":1,"a":null} for "a" first records the null, then replaces it with 1. An
      // exact spelling has no advantage over one in another case.
      if (!it->second.is_null()) {
        out[i] = &it->second;
        done |= bit;
        open--;
      } else if (had == nullptr) {
        out[i] = &it->second;
      }
    }
  }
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
      // A number too large for a double is stored as binary, but messages should name what the
      // input held.
      return IsOutOfRangeNumber(j) ? "number" : "binary";
  }
}

JsonReader::JsonReader(const Json& obj, bool strict)
    : obj_(&obj), strict_(strict) {
  // The reader keeps a pointer, not a copy, so `obj` must outlive it. For a value of another type
  // the error set here makes every later lookup return nullptr.
  if (!obj.is_object()) {
    err_ = Errorf("want object, got %s", JsonTypeName(obj));
  }
}

const Json* JsonReader::lookup(std::string_view name) {
  // Only a strict Finish asks which names were read.
  if (strict_) known_.emplace_back(name);
  // Once an error is held nothing is found, so the later reads return false and leave their
  // outputs alone.
  if (!err_.ok() || obj_ == nullptr) return nullptr;
  return JsonFind(*obj_, name);
}

// Also marks the name as known for a strict Finish. A null member comes back as a pointer to it,
// unlike the typed reads, which treat null as absent.
const Json* JsonReader::Find(std::string_view name) { return lookup(name); }

void JsonReader::typeError(std::string_view name, std::string_view want,
                           const Json& got) {
  if (!err_.ok()) return;
  // A float shows its value, since "want integer, got number" would not explain why 1.5 was
  // refused.
  if (got.is_number_float()) {
    err_ = Errorf("field %q: want %s, got %s", name, want, DumpCompact(got));
  } else {
    err_ = Errorf("field %q: want %s, got %s", name, want, JsonTypeName(got));
  }
}

void JsonReader::outOfRange(std::string_view name, const Json& got,
                            std::string_view type_name) {
  if (!err_.ok()) return;
  // For a number no double holds, DumpCompact returns the text from the input, so the message
  // shows the number as written.
  err_ = Errorf("field %q: %s out of range for %s", name, DumpCompact(got),
                type_name);
}

void JsonReader::Fail(std::string_view name, Error err) {
  // A success is ignored and an earlier error stays, so the result of a check may be passed in
  // directly.
  if (!err_.ok() || err.ok()) return;
  err_ = Errorf("field %q: %w", name, err);
}

bool JsonReader::String(std::string_view name, std::string* out) {
  return String(name, lookup(name), out);
}

bool JsonReader::String(std::string_view name, const Json* v,
                        std::string* out) {
  // This form takes a member already looked up; `name` serves the messages and is not recorded, so
  // a strict Finish does not learn of it here. Absent and null both return false without an error
  // and leave *out as it was.
  if (!err_.ok() || v == nullptr || v->is_null()) return false;
  if (!v->is_string()) {
    typeError(name, "string", *v);
    return false;
  }
  *out = v->get_ref<const std::string&>();
  return true;
}

bool JsonReader::Bool(std::string_view name, bool* out) {
  return Bool(name, lookup(name), out);
}

bool JsonReader::Bool(std::string_view name, const Json* v, bool* out) {
  if (!err_.ok() || v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) {
    typeError(name, "bool", *v);
    return false;
  }
  *out = v->get<bool>();
  return true;
}

bool JsonReader::Double(std::string_view name, double* out) {
  const Json* v = lookup(name);
  // No test of err_ is needed, as lookup returns nullptr after an error. Integers are accepted
  // below too, and large ones are rounded to a double.
  if (v == nullptr || v->is_null()) return false;
  if (IsOutOfRangeNumber(*v)) {
    outOfRange(name, *v, "float64");
    return false;
  }
  if (!v->is_number()) {
    typeError(name, "number", *v);
    return false;
  }
  *out = v->get<double>();
  return true;
}

bool JsonReader::intValue(std::string_view name, const Json* v, bool is_signed,
                          int64_t min, uint64_t max, std::string_view type_name,
                          int64_t* s, uint64_t* u) {
  if (!err_.ok() || v == nullptr || v->is_null()) return false;
  // Must come before the type test: such a number is stored as binary and would be reported as the
  // wrong type.
  if (IsOutOfRangeNumber(*v)) {
    outOfRange(name, *v, type_name);
    return false;
  }
  // True for signed and unsigned values alike, false for a double, even one with a whole value.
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
    // The clamp keeps a negative x from turning into a huge unsigned number: with min -128 and max
    // 127, -5 compares as 0 <= 127 and passes. For unsigned targets the x >= 0 test comes first
    // and refuses it.
    in_range = is_signed
                   ? (x >= min && uint64_t(std::max<int64_t>(x, 0)) <= max)
                   : (x >= 0 && uint64_t(x) <= max);
    *s = x;
    *u = uint64_t(x);
  }
  // Both outputs are already written at this point, so they mean something only when true is
  // returned.
  if (!in_range) {
    outOfRange(name, *v, type_name);
    return false;
  }
  return true;
}

bool JsonReader::Time(std::string_view name, truvel::Time* out) {
  return Time(name, lookup(name), out);
}

bool JsonReader::Time(std::string_view name, const Json* v, truvel::Time* out) {
  std::string text;
  if (!String(name, v, &text)) return false;
  // The text is parsed aside, so *out changes only on success; a bad time is reported under the
  // field's name.
  auto t = ParseRFC3339(text);
  if (!t) {
    Fail(name, t.error());
    return false;
  }
  *out = *t;
  return true;
}

bool JsonReader::Duration(std::string_view name, truvel::Duration* out) {
  return Duration(name, lookup(name), out);
}

bool JsonReader::Duration(std::string_view name, const Json* v,
                          truvel::Duration* out) {
  int64_t ns;
  if (!Int(name, v, &ns)) return false;
  *out = truvel::Duration(ns);
  return true;
}

bool JsonReader::Bytes(std::string_view name, std::string* out) {
  return Bytes(name, lookup(name), out);
}

bool JsonReader::Bytes(std::string_view name, const Json* v, std::string* out) {
  std::string text;
  // Expects the base64 string form in which JsonBytes values are written. A binary value placed
  // directly in the tree is not a string and gives a type error.
  if (!String(name, v, &text)) return false;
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
  // Collected aside so that a bad element leaves *out untouched. A null element becomes an empty
  // string and keeps its place.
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
  // As with StringList, the output is replaced only when every value is a string or null; a null
  // value becomes "".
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
  // Only absence, or an earlier error, gives false: a null member is copied out and counts as
  // read.
  if (v == nullptr) return false;
  *out = *v;
  return true;
}

bool JsonReader::Object(std::string_view name, const Json** out) {
  const Json* v = lookup(name);
  // On success *out points into the object being read, with no copy, so it must not outlive that
  // object.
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
  // A field error takes precedence over an unknown key. Past this line err_ is empty, so obj_ is
  // an object.
  if (!err_.ok() || !strict_) return err_;
  for (const auto& [k, v] : obj_->items()) {
    bool known = false;
    // Compared as lookups do, so a key "Name" counts as known once "name" was read. Finish must
    // therefore come after the last read.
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

namespace {

// Uses the words of JsonTypeName, so errors from raw text and from parsed values read alike.
std::string_view tokenTypeName(JsonTok tok) {
  switch (tok) {
    case JsonTok::kBeginObject:
      return "object";
    case JsonTok::kBeginArray:
      return "array";
    case JsonTok::kString:
      return "string";
    case JsonTok::kNumber:
      return "number";
    case JsonTok::kTrue:
    case JsonTok::kFalse:
      return "bool";
    default:
      return "null";
  }
}

// Tokens that are a whole value by themselves, unlike the start and end of a container.
bool scalarToken(JsonTok tok) {
  return tok == JsonTok::kString || tok == JsonTok::kNumber ||
         tok == JsonTok::kTrue || tok == JsonTok::kFalse ||
         tok == JsonTok::kNull;
}

// The exact bytes of each member (or element) of the top-level container
// of `text`, which must be `want` ('{' or '['); keys decoded.
Error rawChildren(
    std::string_view text, JsonTok want,
    const std::function<void(std::string, std::string_view)>& add) {
  JsonTokenizer t;
  JsonTok tok = t.Next(text, true);
  if (tok == JsonTok::kError) return t.error();
  if (tok != want) {
    return Errorf("want %s, got %s", tokenTypeName(want), tokenTypeName(tok));
  }
  std::string key;
  size_t value_start = 0;
  for (;;) {
    tok = t.Next(text, true);
    if (tok == JsonTok::kError) return t.error();
    if (tok == JsonTok::kEnd) return JsonCheckRest(text, t.end());
    // The depth is the one after the token. In {"a":[1,2]} the '[' gives 2 and sets value_start to
    // 5, the numbers at depth 2 are passed over, and ']' gives 1 and adds bytes 5 to 9, "[1,2]".
    // The outer '}' gives 0 and matches no branch.
    const size_t d = t.depth();
    // Tested before scalarToken, which would take the key string for a value.
    if (d == 1 && tok == JsonTok::kString && t.key()) {
      key = DecodeJsonString(text.substr(t.start(), t.end() - t.start()));
    } else if (d == 1 && scalarToken(tok)) {
      // In an array no key is ever set, so an empty one is passed. In an object the next key token
      // assigns the moved-from string again.
      add(std::move(key), text.substr(t.start(), t.end() - t.start()));
    } else if (d == 2 &&
               (tok == JsonTok::kBeginObject || tok == JsonTok::kBeginArray)) {
      value_start = t.start();
    } else if (d == 1 &&
               (tok == JsonTok::kEndObject || tok == JsonTok::kEndArray)) {
      add(std::move(key), text.substr(value_start, t.end() - value_start));
    }
  }
}

}  // namespace

Result<std::vector<RawMember>> RawMembers(std::string_view text) {
  // The values are views into `text`, which must outlive the result; keys are decoded copies.
  // Repeated keys all stay, in input order, for RawFind to choose among.
  std::vector<RawMember> members;
  Error err = rawChildren(text, JsonTok::kBeginObject,
                          [&](std::string key, std::string_view value) {
                            members.push_back({std::move(key), value});
                          });
  if (err) return Fail(err);
  return members;
}

Result<std::vector<std::string_view>> RawElements(std::string_view text) {
  // These are views into `text` as well, each covering one element without the white space around
  // it.
  std::vector<std::string_view> elems;
  Error err = rawChildren(
      text, JsonTok::kBeginArray,
      [&](std::string, std::string_view value) { elems.push_back(value); });
  if (err) return Fail(err);
  return elems;
}

const RawMember* RawFind(const std::vector<RawMember>& members,
                         std::string_view name) {
  // Follows the rule of JsonFind: the last match that is not null wins, else the last null one.
  // The result points into `members`.
  const RawMember* null_hit = nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (!KeyFoldEqual(it->key, name)) continue;
    // Comparing the bytes is enough, as a value holds just its token without white space; the
    // string "null" still has its quotes and differs.
    if (it->value != "null") return &*it;
    if (null_hit == nullptr) null_hit = &*it;
  }
  return null_hit;
}

Result<std::string_view> RawField(std::string_view text,
                                  std::string_view name) {
  auto members = RawMembers(text);
  if (!members) return Fail(members.error());
  const RawMember* m = RawFind(*members, name);
  // An empty view means the member is absent, since a present value has at least one byte. The
  // vector ends with this call, but the returned view points into `text` and stays usable.
  return m == nullptr ? std::string_view() : m->value;
}

}  // namespace truvel
