#include "journal/record.h"

#include <utility>

#include "base/json.h"

namespace truvel::journal {

Result<std::string> EncodeRecord(const Record& r) {
  Json j = Json::object();
  j["seq"] = r.Seq;
  j["msg_id"] = r.MsgID;
  j["state"] = r.State;
  j["at"] = JsonTime(r.At);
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

Result<Record> DecodeRecord(std::string_view line) {
  auto parsed = ParseJson(line);
  if (!parsed) return Fail(parsed.error());
  Record r;
  JsonReader in(*parsed);
  in.Int("seq", &r.Seq);
  in.String("msg_id", &r.MsgID);
  in.String("state", &r.State);
  in.Time("at", &r.At);
  in.Int("pgid", &r.PGID);
  in.String("marker", &r.Marker);
  in.String("thread_id", &r.ThreadID);
  in.String("resume_id", &r.ResumeID);
  in.String("archive_id", &r.ArchiveID);
  in.Int("archive_seq", &r.ArchiveSeq);
  in.String("kind", &r.Kind);
  if (Error err = in.Finish()) return Fail(err);
  auto raw = RawField(line, "result");
  if (!raw) return Fail(raw.error());
  r.Result = std::string(*raw);
  return r;
}

}  // namespace truvel::journal
