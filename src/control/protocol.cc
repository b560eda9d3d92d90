/*
 * Maps requests, options and events to JSON objects and back, and those objects to the lines of
 * the control socket. Empty values are mostly left out when writing, so a key that is missing on
 * reading simply leaves the field at its default. EncodeLine dumps the object and adds the line
 * feed, after shrinking an event that is too long. Decoding goes through one template, which
 * parses the text and picks the FromJson overload by the record's type.
 */
#include "control/protocol.h"

#include "control/fit.h"

namespace truvel::control {
namespace {

void putStr(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Leaving zero out means a reader cannot tell an archive_seq of 0 from one that was not given:
// both read back as 0.
void putInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

// Go's zero time is what an unset time reads as on the other side.
std::string timeText(Time t) {
  // Only a count of exactly zero is taken as unset, so the clock's epoch itself cannot be sent as
  // a time.
  if (t.time_since_epoch().count() == 0) return "0001-01-01T00:00:00Z";
  return FormatRFC3339Nano(t);
}

}  // namespace

Json ToJson(const Request& r) {
  Json j = Json::object();
  j["op"] = r.Op;
  putStr(j, "seat", r.Seat);
  putStr(j, "thread", r.Thread);
  putStr(j, "resume", r.Resume);
  putStr(j, "text", r.Text);
  putStr(j, "id", r.ID);
  putStr(j, "option", r.Option);
  putStr(j, "archive", r.Archive);
  putInt(j, "archive_seq", r.ArchiveSeq);
  return j;
}

Json ToJson(const Option& o) {
  Json j = Json::object();
  j["id"] = o.ID;
  putStr(j, "name", o.Name);
  putStr(j, "kind", o.Kind);
  return j;
}

Json ToJson(const Event& e) {
  Json j = Json::object();
  j["type"] = e.Type;
  j["time"] = timeText(e.At);
  putStr(j, "seat", e.Seat);
  putStr(j, "thread", e.Thread);
  putStr(j, "turn", e.Turn);
  putStr(j, "source", e.Source);
  putStr(j, "msg_id", e.MsgID);
  putStr(j, "sender", e.Sender);
  putStr(j, "text", e.Text);
  putStr(j, "kind", e.Kind);
  putStr(j, "reason", e.Reason);
  putStr(j, "resume_id", e.ResumeID);
  putStr(j, "error", e.Error);
  if (e.Fatal) j["fatal"] = true;
  putStr(j, "tool", e.Tool);
  putStr(j, "tool_kind", e.ToolKind);
  putStr(j, "status", e.Status);
  putStr(j, "input", e.Input);
  putStr(j, "outcome", e.Outcome);
  putStr(j, "id", e.ID);
  if (!e.Options.empty()) {
    Json a = Json::array();
    for (const auto& o : e.Options) a.push_back(ToJson(o));
    j["options"] = std::move(a);
  }
  putInt(j, "position", e.Position);
  putStr(j, "driver", e.Driver);
  putStr(j, "state", e.State);
  putStr(j, "session", e.Session);
  putStr(j, "re", e.Re);
  return j;
}

Error FromJson(const Json& j, Request& out) {
  JsonReader r(j);
  r.String("op", &out.Op);
  r.String("seat", &out.Seat);
  r.String("thread", &out.Thread);
  r.String("resume", &out.Resume);
  r.String("text", &out.Text);
  r.String("id", &out.ID);
  r.String("option", &out.Option);
  r.String("archive", &out.Archive);
  r.Int("archive_seq", &out.ArchiveSeq);
  return r.Finish();
}

Error FromJson(const Json& j, Option& out) {
  JsonReader r(j);
  r.String("id", &out.ID);
  r.String("name", &out.Name);
  r.String("kind", &out.Kind);
  return r.Finish();
}

Error FromJson(const Json& j, Event& out) {
  JsonReader r(j);
  r.String("type", &out.Type);
  r.Time("time", &out.At);
  r.String("seat", &out.Seat);
  r.String("thread", &out.Thread);
  r.String("turn", &out.Turn);
  r.String("source", &out.Source);
  r.String("msg_id", &out.MsgID);
  r.String("sender", &out.Sender);
  r.String("text", &out.Text);
  r.String("kind", &out.Kind);
  r.String("reason", &out.Reason);
  r.String("resume_id", &out.ResumeID);
  r.String("error", &out.Error);
  r.Bool("fatal", &out.Fatal);
  r.String("tool", &out.Tool);
  r.String("tool_kind", &out.ToolKind);
  r.String("status", &out.Status);
  r.String("input", &out.Input);
  r.String("outcome", &out.Outcome);
  r.String("id", &out.ID);
  const Json* opts = nullptr;
  if (r.Array("options", &opts)) {
    std::vector<Option> list;
    for (const auto& item : *opts) {
      Option o;
      // A null item is not an error: it becomes an Option with empty fields and keeps its place,
      // so [null, {"id":"a"}] gives two options, the second with the ID a.
      if (!item.is_null()) {
        if (Error e = FromJson(item, o)) {
          r.Fail("options", e);
          break;
        }
      }
      list.push_back(std::move(o));
    }
    // The list is built aside and moved over only while the reader has no error, so a bad item
    // leaves out.Options as it was instead of half filled.
    if (r.ok()) out.Options = std::move(list);
  }
  r.Int("position", &out.Position);
  r.String("driver", &out.Driver);
  r.String("state", &out.State);
  r.String("session", &out.Session);
  r.String("re", &out.Re);
  return r.Finish();
}

std::string EncodeLine(const Request& r) {
  return DumpCompact(ToJson(r)) + "\n";
}
std::string EncodeLine(const Event& e) {
  std::string line = DumpCompact(ToJson(e));
  // The limit leaves out the line feed: a text of exactly 1048576 bytes goes out uncut, as 1048577
  // bytes with its feed, and one byte more has to be cut.
  if (line.size() > kMaxLine) {
    // Cuts a copy, since the caller's event must keep its full texts. The cut event is then dumped
    // again, because the first text no longer matches it.
    Event cut = e;
    FitEvent(cut, line.size(), kMaxLine);
    line = DumpCompact(ToJson(cut));
  }
  return line + "\n";
}

namespace {

// T needs a default constructor and a FromJson overload. Text that does not parse and a field of
// the wrong type both come back as a failure, and a partly filled record is dropped rather than
// returned.
template <class T>
Result<T> decode(std::string_view line) {
  auto j = ParseJson(line);
  if (!j) return Fail(j.error());
  T out;
  if (Error e = FromJson(*j, out)) return Fail(e);
  return out;
}

}  // namespace

Result<Request> DecodeRequest(std::string_view line) {
  return decode<Request>(line);
}
Result<Event> DecodeEvent(std::string_view line) { return decode<Event>(line); }

}  // namespace truvel::control
