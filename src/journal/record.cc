#include "journal/record.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "base/format.h"
#include "base/json.h"

namespace truvel::journal {

Result<std::string> EncodeRecord(const Record& r) {
  Json j = Json::object();
  j["seq"] = r.Seq;
  j["msg_id"] = r.MsgID;
  j["state"] = r.State;
  // An unset time (a thread known only from lines without a time) is
  // written as the customary zero time, which reads back as unset. A time
  // the reader would refuse (a clock centuries off) must not make a line
  // that the next open drops.
  std::string at = FormatRFC3339Nano(r.At);
  if (auto back = ParseRFC3339(at); !back) return Fail(back.error());
  j["at"] = std::move(at);
  if (r.PGID != 0) j["pgid"] = r.PGID;
  if (!r.Marker.empty()) j["marker"] = r.Marker;
  if (!r.ThreadID.empty()) j["thread_id"] = r.ThreadID;
  if (!r.ResumeID.empty()) j["resume_id"] = r.ResumeID;
  if (!r.ArchiveID.empty()) j["archive_id"] = r.ArchiveID;
  if (r.ArchiveSeq != 0) j["archive_seq"] = r.ArchiveSeq;
  if (!r.Kind.empty()) j["kind"] = r.Kind;
  if (!r.Result.empty()) {
    auto raw = RawJson(r.Result);
    if (!raw) return Fail(raw.error());
    j["result"] = std::move(*raw);
  }
  return DumpCompact(j);
}

namespace {

enum class Field {
  kSeq,
  kMsgID,
  kState,
  kAt,
  kPGID,
  kMarker,
  kThreadID,
  kResumeID,
  kArchiveID,
  kArchiveSeq,
  kKind,
  kResult,
  kUnknown
};

constexpr std::string_view kNames[] = {
    "seq",       "msg_id",    "state",      "at",          "pgid", "marker",
    "thread_id", "resume_id", "archive_id", "archive_seq", "kind", "result"};

// The field a key names, matched as JsonReader matches keys everywhere
// else (the names differ in more than case, so one key names one field).
Field fieldOf(std::string_view key) {
  for (size_t i = 0; i < std::size(kNames); i++) {
    if (KeyFoldEqual(key, kNames[i])) return Field(i);
  }
  return Field::kUnknown;
}

Error typeError(std::string_view key, std::string_view want, const Json& got) {
  return Errorf("field %q: want %s, got %s", key, want, JsonTypeName(got));
}

// The text fields by their Field.
std::string* stringField(Record& r, Field f) {
  switch (f) {
    case Field::kMsgID:
      return &r.MsgID;
    case Field::kState:
      return &r.State;
    case Field::kMarker:
      return &r.Marker;
    case Field::kThreadID:
      return &r.ThreadID;
    case Field::kResumeID:
      return &r.ResumeID;
    case Field::kArchiveID:
      return &r.ArchiveID;
    default:
      return &r.Kind;
  }
}

// A string value (already checked to be valid JSON) without escapes and
// with ASCII text only: its text is the bytes between the quotes. Anything
// else goes through the full decoder (escapes, invalid UTF-8).
bool plainString(std::string_view v) {
  if (v.size() < 2 || v.front() != '"') return false;
  for (size_t i = 1; i + 1 < v.size(); i++) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == '\\' || c >= 0x80) return false;
  }
  return true;
}

}  // namespace

// One pass over the members, each value decoded on its own: a line is
// mostly short strings and one large raw result that never needs a tree.
// A field named more than once takes its member by base's one rule (the
// last that is not null), so a line reads here as it would anywhere else.
Result<Record> DecodeRecord(std::string_view line) {
  auto members = RawMembers(line);
  if (!members) return Fail(members.error());
  constexpr size_t kNone = SIZE_MAX;
  size_t winner[std::size(kNames)];
  std::fill(std::begin(winner), std::end(winner), kNone);
  for (size_t i = 0; i < members->size(); i++) {
    const RawMember& m = (*members)[i];
    Field f = fieldOf(m.key);
    if (f == Field::kUnknown) continue;
    size_t& w = winner[size_t(f)];
    if (m.value != "null" || w == kNone || (*members)[w].value == "null") {
      w = i;
    }
  }
  Record r;
  for (size_t w : winner) {
    if (w == kNone) continue;
    const RawMember& m = (*members)[w];
    Field f = fieldOf(m.key);
    if (f == Field::kResult) {
      r.Result = std::string(m.value);
      continue;
    }
    if (f != Field::kSeq && f != Field::kPGID && f != Field::kArchiveSeq &&
        plainString(m.value)) {
      std::string text(m.value.substr(1, m.value.size() - 2));
      if (f == Field::kAt) {
        auto t = ParseRFC3339(text);
        if (!t)
          return Fail(Errorf("field %q: %w", kNames[size_t(f)], t.error()));
        r.At = *t;
      } else {
        *stringField(r, f) = std::move(text);
      }
      continue;
    }
    auto v = ParseJson(m.value);
    if (!v) return Fail(v.error());
    if (v->is_null()) continue;  // null leaves a field as it is
    const std::string_view key = kNames[size_t(f)];
    switch (f) {
      case Field::kSeq:
        if (!v->is_number_unsigned()) {
          if (v->is_number() || IsOutOfRangeNumber(*v)) {
            return Fail(Errorf("field %q: %s out of range for uint64", key,
                               std::string(m.value)));
          }
          return Fail(typeError(key, "number", *v));
        }
        r.Seq = v->get<uint64_t>();
        break;
      case Field::kPGID:
      case Field::kArchiveSeq: {
        int64_t n = 0;
        if (v->is_number_integer() && !v->is_number_unsigned()) {
          n = v->get<int64_t>();
        } else if (v->is_number_unsigned() &&
                   v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
          n = int64_t(v->get<uint64_t>());
        } else if (v->is_number() || IsOutOfRangeNumber(*v)) {
          return Fail(Errorf("field %q: %s out of range for int64", key,
                             std::string(m.value)));
        } else {
          return Fail(typeError(key, "number", *v));
        }
        (f == Field::kPGID ? r.PGID : r.ArchiveSeq) = n;
        break;
      }
      case Field::kAt: {
        if (!v->is_string()) return Fail(typeError(key, "string", *v));
        auto t = ParseRFC3339(v->get_ref<const std::string&>());
        if (!t) return Fail(Errorf("field %q: %w", key, t.error()));
        r.At = *t;
        break;
      }
      default: {
        if (!v->is_string()) return Fail(typeError(key, "string", *v));
        *stringField(r, f) = v->get<std::string>();
        break;
      }
    }
  }
  return r;
}

}  // namespace truvel::journal
