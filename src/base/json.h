// JSON as every wire record and file of the system writes and reads it.
//
// Writing is done by our own serializer over nlohmann::ordered_json, so that
// the bytes are those a Go program writes: fields in insertion order, no
// spaces, '<' '>' '&' U+2028 U+2029 escaped as \u003c \u003e \u0026 \u2028
// \u2029, invalid UTF-8 as \ufffd, floats in Go's shortest form. Two kinds of
// binary value carry what nlohmann cannot: RawJson (bytes spliced in as they
// are) and JsonBytes (written as a base64 string).
//
// Reading goes through one tokenizer (json_token.h). ParseJson returns the
// value with object keys in input order; JsonReader pulls typed fields out
// of an object with Go's decoding rules (case-insensitive key match, null
// leaves a field alone, wrong types and overflows are errors, unknown keys
// are errors only when strict). RawMembers finds the exact bytes of each
// member's value, for records that pass a value through unchanged.
//
// One rule for a key given more than once, exactly or differing in case,
// used by every reader (JsonFind, JsonReader, RawFind, RawField): the last
// matching member that is not null wins, as when members are applied in
// input order and null leaves a field alone; when all are null, the value
// is null.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"

namespace truvel {

using Json = nlohmann::ordered_json;

// ---- writing ----

// Go's json.Marshal form.
std::string DumpCompact(const Json& j);
// Go's json.MarshalIndent(v, "", <indent spaces>): `"key": value`, one
// member per line, empty containers as [] and {}.
std::string DumpIndent(const Json& j, int indent = 2);

// A value that DumpCompact/DumpIndent write as the given JSON text (made
// compact, with the escapes above applied inside its strings, as Go does
// for json.RawMessage). Fails when `text` is not one valid JSON value.
Result<Json> RawJson(std::string_view text);
// Whether `j` is a RawJson value; RawText gives its (compact) text.
bool IsRawJson(const Json& j);
std::string RawText(const Json& j);
// Whether `j` is a number that no double holds (1e400): ParseJson keeps
// such a number as its text, which RawText gives and the writers write
// unchanged. It is of type "number", and JsonReader's Double and Int read
// it as out of range; is_number() is false, so that no reader takes it
// for a value it is not.
bool IsOutOfRangeNumber(const Json& j);

// A byte string, written as base64 (standard alphabet, with padding).
Json JsonBytes(std::string_view bytes);

// Times as RFC 3339 with up to nine fraction digits and the local zone's
// offset; durations as integer nanoseconds.
inline Json JsonTime(Time t) { return FormatRFC3339Nano(t); }
inline Json JsonDuration(Duration d) { return int64_t(d.count()); }

std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; "\r" and "\n" are skipped as Go does.
// Error: "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// Rewrites valid JSON text in Go's compact form (whitespace between tokens
// dropped, the escapes above applied). Fails on invalid JSON.
Result<std::string> CompactJson(std::string_view text);
// Re-indents valid JSON text as DumpIndent does.
Result<std::string> IndentJson(std::string_view text, int indent = 2);

// ---- reading ----

// Parses one JSON value (surrounding whitespace allowed). Invalid UTF-8 in
// strings reads as U+FFFD, and so does a \u escape of a surrogate that is
// not half of a pair, as Go's decoder has them. Nesting deeper than
// `max_depth` arrays/objects is an error ("json: exceeded max depth").
// Other errors read "json: parse error at line L, column C: ...". A key
// written twice is kept once, as the rule above picks it, at the place of
// the member that won. Linear in the size of the text.
Result<Json> ParseJson(std::string_view text, int max_depth = 1000);

// Go's key folding for matching a JSON key to a field name: ASCII letters
// without case, plus the three runes that fold onto ASCII letters (U+017F
// long s, U+0131 dotless i, U+212A Kelvin sign).
bool KeyFoldEqual(std::string_view key, std::string_view name);

// The member of object `obj` that `name` picks by the rule above, or
// nullptr (also when `obj` is not an object).
const Json* JsonFind(const Json& obj, std::string_view name);
// JsonFind for each of `names` (out[i] for names[i]) in one pass over the
// members, for a record that reads many fields of one object.
void JsonFindEach(const Json& obj, std::span<const std::string_view> names,
                  std::span<const Json*> out);

// Reads the fields of one JSON object. Each getter looks the name up with
// JsonFind, leaves `*out`
// unchanged when no key matches or the value is null, and otherwise checks
// the type before storing. The first failure is kept and later getters do
// nothing; Finish returns it (and, when strict, the first unknown key).
// Error texts: `field "x": want string, got number`,
// `field "x": 300 out of range for int8`, `json: unknown field "y"`.
// `obj` must outlive the reader.
class JsonReader {
 public:
  // A non-object `obj` gives the error "want object, got <type>".
  explicit JsonReader(const Json& obj, bool strict = false);
  // A reader of no object, for the getters that are given their value.
  JsonReader() = default;

  // The value of the matching key, or nullptr. Marks the name as known.
  const Json* Find(std::string_view name);

  // Each returns true when a value was stored.
  bool String(std::string_view name, std::string* out);
  bool Bool(std::string_view name, bool* out);
  bool Double(std::string_view name, double* out);
  template <class T>
  bool Int(std::string_view name, T* out);  // any integer type, range-checked
  // An RFC 3339 text.
  bool Time(std::string_view name, truvel::Time* out);
  // Integer nanoseconds.
  bool Duration(std::string_view name, truvel::Duration* out);
  // A base64 text.
  bool Bytes(std::string_view name, std::string* out);
  bool StringList(std::string_view name, std::vector<std::string>* out);
  bool StringMap(std::string_view name,
                 std::map<std::string, std::string>* out);
  // The same reads of a value picked beforehand (JsonFind, JsonFindEach)
  // as the member `name`: nullptr or null store nothing.
  bool String(std::string_view name, const Json* v, std::string* out);
  bool Bool(std::string_view name, const Json* v, bool* out);
  template <class T>
  bool Int(std::string_view name, const Json* v, T* out);
  bool Time(std::string_view name, const Json* v, truvel::Time* out);
  bool Duration(std::string_view name, const Json* v, truvel::Duration* out);
  bool Bytes(std::string_view name, const Json* v, std::string* out);
  // Any value, copied as is (null included: absent is the only "no").
  bool Value(std::string_view name, Json* out);
  // An object or array, checked for that type; *out points into `obj`.
  bool Object(std::string_view name, const Json** out);
  bool Array(std::string_view name, const Json** out);

  // Records an error for the caller's own checks (e.g. a nested record's
  // FromJson), as `field "<name>": <err>`, wrapping err.
  void Fail(std::string_view name, Error err);

  // The first error; when strict, else the first key no getter asked for.
  Error Finish() const;
  bool ok() const { return err_.ok(); }

 private:
  const Json* lookup(std::string_view name);
  bool intValue(std::string_view name, const Json* v, bool is_signed,
                int64_t min, uint64_t max, std::string_view type_name,
                int64_t* s, uint64_t* u);
  void typeError(std::string_view name, std::string_view want, const Json& got);
  void outOfRange(std::string_view name, const Json& got,
                  std::string_view type_name);

  const Json* obj_ = nullptr;
  bool strict_ = false;
  Error err_;
  std::vector<std::string> known_;
};

// The Go-style name of a value's type: "string", "number", "bool", "array",
// "object", "null".
std::string_view JsonTypeName(const Json& j);

// One member of an object, with the exact input bytes of its value.
struct RawMember {
  std::string key;         // decoded
  std::string_view value;  // a view into the text given to RawMembers
};

// The members of the top-level object in `text`, in input order (repeated
// keys included), each with its value's exact bytes. Fails when `text` is
// not valid JSON ("want object, got <type>" when it is another value).
Result<std::vector<RawMember>> RawMembers(std::string_view text);
// The exact bytes of each element of the top-level array in `text`.
Result<std::vector<std::string_view>> RawElements(std::string_view text);
// The member that `name` picks by the rule above, or nullptr.
const RawMember* RawFind(const std::vector<RawMember>& members,
                         std::string_view name);
// The exact bytes of the value of `name` (picked by the rule above) in
// the top-level object of `text`; an empty view when no key matches.
Result<std::string_view> RawField(std::string_view text, std::string_view name);

// ---- template definitions ----

template <class T>
bool JsonReader::Int(std::string_view name, T* out) {
  return Int(name, lookup(name), out);
}

template <class T>
bool JsonReader::Int(std::string_view name, const Json* v, T* out) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  int64_t s = 0;
  uint64_t u = 0;
  constexpr bool kSigned = std::is_signed_v<T>;
  const char* type_name = kSigned ? (sizeof(T) == 1   ? "int8"
                                     : sizeof(T) == 2 ? "int16"
                                     : sizeof(T) == 4 ? "int32"
                                                      : "int64")
                                  : (sizeof(T) == 1   ? "uint8"
                                     : sizeof(T) == 2 ? "uint16"
                                     : sizeof(T) == 4 ? "uint32"
                                                      : "uint64");
  if (!intValue(name, v, kSigned, int64_t(std::numeric_limits<T>::min()),
                uint64_t(std::numeric_limits<T>::max()), type_name, &s, &u)) {
    return false;
  }
  *out = kSigned ? T(s) : T(u);
  return true;
}

}  // namespace truvel
