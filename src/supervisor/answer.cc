#include "supervisor/answer.h"

#include <utility>

#include "base/format.h"
#include "drivers/shorten.h"

namespace truvel::supervisor {

namespace {

void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

Json finished::ToJson() const {
  Json j = Json::object();
  j["kind"] = Kind;
  putText(j, "text", Text);
  putText(j, "reason", Reason);
  putText(j, "limit", Limit);
  putText(j, "path", Path);
  if (!Artifacts.empty()) j["artifacts"] = Artifacts;
  putText(j, "envId", EnvID);
  putText(j, "threadId", ThreadID);
  putText(j, "url", URL);
  return j;
}

std::string finished::Encode() const { return DumpCompact(ToJson()); }

Result<finished> finished::Decode(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  JsonReader r(*j);
  finished f;
  r.String("kind", &f.Kind);
  r.String("text", &f.Text);
  r.String("reason", &f.Reason);
  r.String("limit", &f.Limit);
  r.String("path", &f.Path);
  r.StringList("artifacts", &f.Artifacts);
  r.String("envId", &f.EnvID);
  r.String("threadId", &f.ThreadID);
  r.String("url", &f.URL);
  if (Error e = r.Finish()) return Fail(e);
  return f;
}

Json outEvent::ToJson() const {
  Json j = Json::object();
  j["tenant"] = Tenant;
  j["env"] = Env;
  j["seat"] = Seat;
  putText(j, "envId", EnvID);
  putText(j, "threadId", ThreadID);
  putText(j, "url", URL);
  putText(j, "text", Text);
  putText(j, "in_reply_to", InReplyTo);
  putText(j, "reason", Reason);
  putText(j, "limit", Limit);
  putText(j, "path", Path);
  return j;
}

std::string answerMsgID(std::string_view msg_id, std::string_view kind) {
  return Sprintf("%s.%s", msg_id, kind);
}

std::string artifactMsgID(std::string_view msg_id, size_t n) {
  return Sprintf("%s.%s.%d", msg_id, kArtifact, n);
}

std::string clipErr(std::string_view text) {
  return drivers::ShortenEllipsis(text, 2000);
}

}  // namespace truvel::supervisor
