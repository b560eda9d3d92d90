#include "drivers/conversation.h"

namespace truvel::drivers {

proc::Output runConversation(const proc& p, const Context& ctx, const Turn& t,
                             const conversationRun& r) {
  proc::Output o = p.run(ctx, r.args(p.m, t.ResumeID), t, t.Inbox.Text);
  if (!o.Err || t.ResumeID.empty() || ctx.Done()) return o;
  // The agent may say it on either stream; search them as one text.
  std::string said = o.Stdout + o.Stderr;
  if (said.find(r.lost) == std::string::npos) return o;
  p.log.Warn(r.warning, {{"resume_id", t.ResumeID}});
  return p.run(ctx, r.args(p.m, ""), t, t.Inbox.Text);
}

}  // namespace truvel::drivers
