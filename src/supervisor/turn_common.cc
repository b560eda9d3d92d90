// What an inbox turn and a local turn do alike: the driver turn's session
// and callbacks, the outcome on "turn.finished", and the archived record
// of a finished turn.
#include <string>
#include <utility>

#include "base/json.h"
#include "supervisor/answer.h"
#include "supervisor/seat.h"

namespace truvel::supervisor {

// Seat and DaemonSocket come from the seat itself; the other fields are copied from the daemon
// session.
drivers::Session seat::driverSession(
    const daemonclient::SessionInfo& info) const {
  return drivers::Session{.ID = info.ID,
                          .SpiffeID = info.SPIFFEID,
                          .Socket = info.Socket,
                          .Scope = info.Scope,
                          .Tenant = info.Tenant,
                          .Seat = name(),
                          .Env = info.Env,
                          .Inbox = info.Inbox,
                          .DaemonSocket = o_.DaemonSocket};
}

// Fills only what both kinds of turn share. The caller adds the rest before it runs the driver; an
// inbox turn sets Delivered, Inbox, Raw, ResumeID, Name and Marker.
drivers::Turn seat::driverTurn(const daemonclient::SessionInfo& info,
                               uint64_t seq, const std::string& msgID,
                               const std::string& turnID,
                               const std::string& thread, const Logger& log) {
  drivers::Turn t;
  t.Session = driverSession(info);
  t.MsgID = msgID;
  t.Seq = seq;
  // The values are captured by copy because the callback outlives this call and its reference
  // parameters. The seat is held by pointer, so it must outlive the callback.
  t.Started = [this, seq, msgID, thread, log](int pgid, const std::string& m) {
    journal::Record r{.Seq = seq,
                      .MsgID = msgID,
                      .State = std::string(journal::kRunning),
                      .PGID = pgid,
                      .Marker = m,
                      .ThreadID = thread};
    record(r, journal::kRunning, log);
  };
  t.Events = driverEvents(turnID, thread);
  t.Permit = permit(turnID, thread);
  return t;
}

void finishedWith(hubEvent& e, const Error& err) {
  e.Error = clipErr(err.message());
}

void finishedWith(hubEvent& e, const drivers::Result& r) {
  e.Text = r.Text;
  // The driver's own kind, unmapped: a result of kind "odd" shows as "odd" here, while the inbox
  // answer says "done".
  e.Kind = r.Kind;
  e.Reason = r.Reason;
  e.ResumeID = r.ResumeID;
}

// The caller supplies the question's side; the answer, its time and the meta are added here.
// Without an archive this does nothing.
void seat::archiveTurn(archived a, std::string_view turn,
                       std::string_view source, std::string_view kind,
                       const drivers::Result& r) {
  if (!arch_) return;
  Json meta = Json::object();
  meta["turn"] = std::string(turn);
  meta["source"] = std::string(source);
  meta["driver"] = drv_->Kind();
  if (!kind.empty()) meta["kind"] = std::string(kind);
  if (!r.Reason.empty()) meta["reason"] = r.Reason;
  if (!r.ResumeID.empty()) meta["resumeId"] = r.ResumeID;
  // Only the archive's thread gets this name; envThread keeps the empty value.
  if (a.thread.empty()) a.thread = "~inbox";
  a.answer = r.Text;
  a.answerAt = clock().Now();
  a.meta = std::move(meta);
  arch_->add(std::move(a));
}

}  // namespace truvel::supervisor
