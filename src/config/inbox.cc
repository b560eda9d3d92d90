#include "config/inbox.h"

namespace truvel::config {

Json Inbox::ToJson() const {
  Json j = Json::object();
  j["tenant"] = Tenant;
  j["env"] = Env;
  j["seat"] = Seat;
  if (!EnvID.empty()) j["envId"] = EnvID;
  if (!ThreadID.empty()) j["threadId"] = ThreadID;
  if (!URL.empty()) j["url"] = URL;
  j["text"] = Text;
  if (!ResumeID.empty()) j["resumeId"] = ResumeID;
  return j;
}

Result<Inbox> Inbox::FromJson(std::string_view text) {
  // Nesting as deep as a Go decoder takes: a sender's extra keys are
  // ignored, however deep they go up to that bound.
  auto j = ParseJson(text, 10000);
  if (!j) return Fail(j.error());
  JsonReader r(*j);
  Inbox in;
  r.String("tenant", &in.Tenant);
  r.String("env", &in.Env);
  r.String("seat", &in.Seat);
  r.String("envId", &in.EnvID);
  r.String("threadId", &in.ThreadID);
  r.String("url", &in.URL);
  r.String("text", &in.Text);
  r.String("resumeId", &in.ResumeID);
  if (Error e = r.Finish()) return Fail(e);
  return in;
}

}  // namespace truvel::config
