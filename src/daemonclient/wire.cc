/*
 * Gives the socket's records their JSON, time and base64 functions by calling base's, and fixes
 * the choices base leaves open, such as UTC and the nesting limit. Headers are converted here by
 * hand, in both directions.
 */
#include "daemonclient/wire.h"

#include "base/format.h"
#include "base/json.h"

namespace truvel::daemonclient::wire {

std::string Base64Encode(std::string_view in) {
  return truvel::Base64Encode(in);
}

Result<std::string> Base64Decode(std::string_view in) {
  return truvel::Base64Decode(in);
}

std::string FormatTime(Time t) { return FormatRFC3339Nano(t, Zone::kUTC); }

Result<Time> ParseTime(std::string_view s) { return ParseRFC3339(s); }

std::string Dump(const Json& j) { return DumpCompact(j); }

std::string DumpIndent(const Json& j, int indent) {
  return truvel::DumpIndent(j, indent);
}

Result<Json> Parse(std::string_view text) { return ParseJson(text, 1000); }

const Json* Find(const Json& obj, std::string_view key) {
  const Json* hit = JsonFind(obj, key);
  if (hit && hit->is_null()) return nullptr;
  return hit;
}

Error TypeError(std::string_view key, const Json& got, std::string_view want) {
  // A fractional number is shown itself, as in want integer, got 1.5, because got number would not
  // tell what is wrong with it.
  if (got.is_number_float()) {
    return Errorf("field %q: want %s, got %s", key, want, DumpCompact(got));
  }
  return Errorf("field %q: want %s, got %s", key, want, JsonTypeName(got));
}

Error NotObject(const Json& got, std::string_view) {
  return Errorf("want object, got %s", JsonTypeName(got));
}

Error ReadHeader(const Json* v, std::string_view key, Header& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return TypeError(key, *v, "object of string lists");
  // Filled apart and moved to out at the end, so a fault halfway leaves out as it was.
  Header h;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // The name is entered before its value is looked at, so {"A":null} gives A with an empty list.
    auto& list = h[it.key()];
    if (it.value().is_null()) continue;
    if (!it.value().is_array()) {
      return TypeError(key, *v, "object of string lists");
    }
    for (const Json& s : it.value()) {
      if (!s.is_string()) return TypeError(key, *v, "object of string lists");
      list.push_back(s.get<std::string>());
    }
  }
  out = std::move(h);
  return {};
}

Error ReadBytes(const Json* v, std::string_view key, std::string& out) {
  JsonReader r;
  r.Bytes(key, v, &out);
  return r.Finish();
}

Error ReadRaw(const Json* v, std::string_view, Json& out) {
  if (!v || v->is_null()) return {};
  out = *v;
  return {};
}

Result<std::optional<std::string_view>> RawFind(std::string_view text,
                                                std::string_view key) {
  auto members = RawMembers(text);
  if (!members) return Fail(members.error());
  const RawMember* m = truvel::RawFind(*members, key);
  // A missing key is a success without a value; only text whose members cannot be read is an
  // error.
  if (m == nullptr) return std::optional<std::string_view>();
  return std::optional<std::string_view>(m->value);
}

Result<std::vector<std::string_view>> RawElements(std::string_view text) {
  return truvel::RawElements(text);
}

Json HeaderJson(const Header& h) {
  // Starting from an object makes an empty map come out as {} and not as null.
  Json j = Json::object();
  for (const auto& [k, vals] : h) {
    Json list = Json::array();
    for (const auto& v : vals) list.push_back(v);
    j[k] = std::move(list);
  }
  return j;
}

}  // namespace truvel::daemonclient::wire
