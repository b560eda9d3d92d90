/*
 * Splits JSON text into tokens with a small state machine and an explicit stack of open brackets,
 * so nesting uses no recursion. Next() picks a scanner by the expected state and the first byte,
 * and a finished value moves the state on through valueDone(). When text runs out early, the
 * position stays at the start of the cut-off token, so the caller must pass the same bytes again
 * with more behind them. Strings are checked here but decoded separately, and JsonValueEnd drains
 * tokens just to learn where a value stops.
 */
#include "base/json_token.h"

#include "base/format.h"
#include "base/utf8.h"

namespace truvel {

namespace {

// The four white space characters of the JSON grammar; a NUL is not among them, so one after a
// value counts as junk.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go quotes the offending character of a syntax error; one byte is all a
// message needs.
std::string quoteChar(char c) { return Sprintf("%q", std::string(1, c)); }

}  // namespace

// Lines and columns start at 1, and columns count bytes, not characters. In "{\n\"a\": x}" the x
// is at offset 7: the newline resets the column and five more bytes bring it to 6. An offset at
// the end of the text gives the column after the last byte.
Error JsonSyntaxError(std::string_view text, size_t at, std::string_view why) {
  int64_t line = 1, col = 1;
  for (size_t i = 0; i < at && i < text.size(); i++) {
    if (text[i] == '\n') {
      line++;
      col = 1;
    } else {
      col++;
    }
  }
  return Errorf("json: parse error at line %d, column %d: %s", line, col, why);
}

Error JsonCheckRest(std::string_view text, size_t end) {
  while (end < text.size() && isSpace(text[end])) end++;
  if (end == text.size()) return {};
  return JsonSyntaxError(text, end,
                         Sprintf("invalid character %s after top-level value",
                                 quoteChar(text[end])));
}

// Moves both ends of the token to the fault, so end() tells where it is, and parks the state in
// kFailed, which Next() checks first.
JsonTok JsonTokenizer::fail(std::string_view text, size_t at, std::string why) {
  err_ = JsonSyntaxError(text, at, why);
  expect_ = Expect::kFailed;
  start_ = pos_ = at;
  return JsonTok::kError;
}

// Reads text[at], so callers must have checked that the offset is inside the text.
JsonTok JsonTokenizer::badChar(std::string_view text, size_t at,
                               std::string_view context) {
  return fail(text, at,
              Sprintf("invalid character %s %s", quoteChar(text[at]), context));
}

// A closing bracket must be popped before this call: the stack then tells whether the value was
// the whole text or sits in an outer container, where a comma or an end comes next.
JsonTok JsonTokenizer::valueDone(JsonTok tok) {
  expect_ = stack_.empty() ? Expect::kDone : Expect::kCommaOrEnd;
  return tok;
}

JsonTok JsonTokenizer::Next(std::string_view s, bool final) {
  // Both flags describe the latest result alone, so they are cleared before each token.
  key_ = false;
  in_number_ = false;
  for (;;) {
    if (expect_ == Expect::kFailed) return JsonTok::kError;
    if (expect_ == Expect::kDone) {
      // Checked before white space is skipped, so the end stays right behind the value and the
      // rest is left to the caller.
      start_ = pos_;
      return JsonTok::kEnd;
    }
    while (pos_ < s.size() && isSpace(s[pos_])) pos_++;
    start_ = pos_;
    if (pos_ == s.size()) {
      if (!final) return JsonTok::kMore;
      return fail(s, pos_, "unexpected end of JSON input");
    }
    started_ = true;
    const char c = s[pos_];
    switch (expect_) {
      case Expect::kColon:
        if (c != ':') return badChar(s, pos_, "after object key");
        pos_++;
        expect_ = Expect::kValue;
        continue;
      case Expect::kCommaOrEnd: {
        // The stack cannot be empty here: valueDone() chooses this state when a container is still
        // open.
        const bool object = stack_.back() == '{';
        if (c == ',') {
          pos_++;
          // After a comma an end is no longer allowed, which is what refuses [1,] and {"a":1,}.
          expect_ = object ? Expect::kKey : Expect::kValue;
          continue;
        }
        if (c == (object ? '}' : ']')) {
          pos_++;
          stack_.pop_back();
          return valueDone(object ? JsonTok::kEndObject : JsonTok::kEndArray);
        }
        return badChar(
            s, pos_,
            object ? "after object key:value pair" : "after array element");
      }
      case Expect::kKeyOrEnd:
        if (c == '}') {
          pos_++;
          stack_.pop_back();
          return valueDone(JsonTok::kEndObject);
        }
        // Anything but the closing brace has to be a key, as after a comma.
        [[fallthrough]];
      case Expect::kKey:
        if (c != '"') {
          return badChar(s, pos_, "looking for beginning of object key string");
        }
        return string(s, final);
      case Expect::kValueOrEnd:
        if (c == ']') {
          pos_++;
          stack_.pop_back();
          return valueDone(JsonTok::kEndArray);
        }
        [[fallthrough]];
      case Expect::kValue:
        switch (c) {
          case '{':
          case '[':
            // Tested before the push, so a limit of 2 accepts two open containers and refuses the
            // third. This error carries no position and leaves the token at the bracket.
            if (int(stack_.size()) + 1 > max_depth_) {
              err_ = Error::New("json: exceeded max depth");
              expect_ = Expect::kFailed;
              return JsonTok::kError;
            }
            stack_.push_back(c);
            pos_++;
            expect_ = c == '{' ? Expect::kKeyOrEnd : Expect::kValueOrEnd;
            return c == '{' ? JsonTok::kBeginObject : JsonTok::kBeginArray;
          case '"':
            return string(s, final);
          case 't':
            return literal(s, final, "true", JsonTok::kTrue);
          case 'f':
            return literal(s, final, "false", JsonTok::kFalse);
          case 'n':
            return literal(s, final, "null", JsonTok::kNull);
          default:
            if (c == '-' || isDigit(c)) return number(s, final);
            return badChar(s, pos_, "looking for beginning of value");
        }
      case Expect::kDone:
      case Expect::kFailed:
        break;
    }
    return JsonTok::kError;
  }
}

JsonTok JsonTokenizer::string(std::string_view s, bool final) {
  // Has to be read before the state changes below, since the state is the one sign that this
  // string is a key.
  const bool is_key = expect_ == Expect::kKey || expect_ == Expect::kKeyOrEnd;
  // pos_ still marks the opening quote after a cut, so a larger resume_ belongs to this string and
  // the part already checked is skipped.
  size_t i = resume_ > pos_ ? resume_ : pos_ + 1;
  resume_ = 0;
  while (i < s.size()) {
    // Unsigned, because with a signed char the bytes of UTF-8 sequences would be negative and fail
    // the control character test below.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      pos_ = i + 1;
      if (is_key) {
        key_ = true;
        expect_ = Expect::kColon;
        return JsonTok::kString;
      }
      return valueDone(JsonTok::kString);
    }
    if (c < 0x20) return badChar(s, i, "in string literal");
    if (c != '\\') {
      i++;
      continue;
    }
    if (i + 1 >= s.size()) break;
    const char e = s[i + 1];
    // The digits that have arrived are checked even if fewer than four are there, so a bad one is
    // reported without waiting. A cut-off escape leaves i at its backslash and is read again
    // whole.
    if (e == 'u') {
      size_t k = 0;
      for (; k < 4 && i + 2 + k < s.size(); k++) {
        if (hexValue(s[i + 2 + k]) < 0) {
          return badChar(s, i + 2 + k, "in \\u hexadecimal character escape");
        }
      }
      if (k < 4) break;
      i += 6;
      continue;
    }
    if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
      return badChar(s, i + 1, "in string escape code");
    }
    i += 2;
  }
  // Cut off: go on from the last whole character next time.
  if (!final) {
    resume_ = i;
    return JsonTok::kMore;
  }
  return fail(s, s.size(), "unexpected end of JSON input");
}

// A number cut off by the end of the text is scanned again from its first byte next time, as pos_
// moves only once it is complete.
JsonTok JsonTokenizer::number(std::string_view s, bool final) {
  size_t i = pos_;
  auto more = [&]() -> JsonTok {
    if (!final) {
      in_number_ = true;
      return JsonTok::kMore;
    }
    return fail(s, s.size(), "unexpected end of JSON input");
  };
  auto digits = [&] {
    while (i < s.size() && isDigit(s[i])) i++;
  };
  if (s[i] == '-') {
    i++;
    if (i == s.size()) return more();
    if (!isDigit(s[i])) return badChar(s, i, "in numeric literal");
  }
  // A leading zero stands alone: in 01 the token is 0, and the 1 is then refused by whatever
  // checks what follows a value.
  if (s[i] == '0') {
    i++;
  } else {
    digits();
  }
  if (i < s.size() && s[i] == '.') {
    i++;
    if (i == s.size()) return more();
    if (!isDigit(s[i]))
      return badChar(s, i, "after decimal point in numeric literal");
    digits();
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (i == s.size()) return more();
    if (!isDigit(s[i])) return badChar(s, i, "in exponent of numeric literal");
    digits();
  }
  // A number has no end mark: more digits may still come.
  if (i == s.size() && !final) return more();
  pos_ = i;
  return valueDone(JsonTok::kNumber);
}

JsonTok JsonTokenizer::literal(std::string_view s, bool final,
                               std::string_view word, JsonTok tok) {
  // Compares what has arrived, so "nu" asks for more while "nx" fails at once. For {"a":tru} the
  // fault is the brace, at column 9.
  for (size_t k = 0; k < word.size(); k++) {
    if (pos_ + k >= s.size()) {
      if (!final) return JsonTok::kMore;
      return fail(s, s.size(), "unexpected end of JSON input");
    }
    if (s[pos_ + k] != word[k]) {
      return badChar(s, pos_ + k, Sprintf("in literal %s", word));
    }
  }
  pos_ += word.size();
  return valueDone(tok);
}

// Relies on the token having been accepted: a backslash is then followed by a valid escape, so the
// byte after it is read without a bounds check.
std::string DecodeJsonString(std::string_view t) {
  std::string out;
  if (t.size() < 2) return out;
  t = t.substr(1, t.size() - 2);
  // A first estimate, not a bound: an invalid byte grows from one byte to the three of U+FFFD.
  out.reserve(t.size());
  auto hex4 = [&](size_t i, uint32_t* v) {
    if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return false;
    uint32_t x = 0;
    for (size_t k = i + 2; k < i + 6; k++) {
      int d = hexValue(t[k]);
      if (d < 0) return false;
      x = x << 4 | uint32_t(d);
    }
    *v = x;
    return true;
  };
  for (size_t i = 0; i < t.size();) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '\\') {
      const char e = t[i + 1];
      uint32_t v;
      if (e == 'u' && hex4(i, &v)) {
        uint32_t w;
        if (v >= 0xD800 && v <= 0xDBFF && hex4(i + 6, &w) && w >= 0xDC00 &&
            w <= 0xDFFF) {
          AppendRune(out,
                     char32_t(0x10000 + ((v - 0xD800) << 10) + (w - 0xDC00)));
          i += 12;
          continue;
        }
        AppendRune(out, v >= 0xD800 && v <= 0xDFFF ? kRuneError : char32_t(v));
        i += 6;
        continue;
      }
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        default:  // " \ /
          out.push_back(e);
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      // A run of plain ASCII goes over in one piece: most strings are
      // nothing else.
      size_t end = i + 1;
      while (end < t.size() && t[end] != '\\' &&
             static_cast<unsigned char>(t[end]) < 0x80) {
        end++;
      }
      out.append(t.substr(i, end - i));
      i = end;
      continue;
    }
    size_t size;
    char32_t r = DecodeRune(t, i, &size);
    // The size tells an invalid byte from a U+FFFD really present in the text, which takes three
    // bytes and is copied as it is.
    if (r == kRuneError && size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(t.substr(i, size));
    }
    i += size;
  }
  return out;
}

// Tokens are dropped; the tokenizer's state carries over between calls. Once the value is
// complete, further calls return true again with the same end.
Result<bool> JsonValueEnd::Scan(std::string_view text, bool final) {
  for (;;) {
    switch (tok_.Next(text, final)) {
      case JsonTok::kEnd:
        return true;
      case JsonTok::kMore:
        return false;
      case JsonTok::kError:
        return Fail(tok_.error());
      default:
        continue;
    }
  }
}

}  // namespace truvel
