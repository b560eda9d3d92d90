// A local turn: a prompt from an attached client, run through the seat's
// driver like an inbox turn. Its answer goes to the attached clients and
// the archive only, never to the network, and it is never retried.
#include <chrono>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "supervisor/answer.h"
#include "supervisor/seat.h"
#include "supervisor/turn.h"

namespace truvel::supervisor {

using std::chrono::milliseconds;

void seat::runLocal(const Context& wctx, const SessionPtr& sess,
                    const localTurn& lt) {
  const std::string id =
      Sprintf("local-%d-%d", UnixNano(clock().Now()), lt.n);
  const Logger log = log_.With({{"turn", lt.id}, {"thread", lt.thread}});

  setState(kBusy, 0);
  struct BackToIdle {
    seat* st;
    ~BackToIdle() { st->setState(kIdle, 0); }
  } back_to_idle{this};

  const std::string resume = j_->ResumeID(lt.thread);
  hub_.publish(hubEvent{.Type = "turn.started",
                        .Thread = lt.thread,
                        .Turn = lt.id,
                        .Source = "local",
                        .Text = lt.text,
                        .ResumeID = resume});
  log.Info("local turn starting",
           {{"driver", drv_->Kind()}, {"resume_id", resume}});

  const daemonclient::SessionInfo& info = sess->Info;
  drivers::Inbox in{.Tenant = info.Tenant,
                    .Env = info.Env,
                    .Seat = name(),
                    .ThreadID = lt.thread,
                    .Text = lt.text};
  const std::string raw = DumpCompact(in.ToJson());
  const Time asked = clock().Now();
  drivers::Inbox hydrated = in;
  hydrated.Text = hydrate(wctx, info.Env, lt.thread, "", "", resume, lt.text);

  auto [tctx, tcancel] =
      WithTimeout(wctx, m_.Limits.TurnTimeout, ErrTurnTimeout);
  const SteadyTime start = SteadyClock::now();

  drivers::Turn t;
  t.Session = driverSession(info);
  t.MsgID = id;
  t.Seq = 0;
  t.Delivered = 1;
  t.Inbox = std::move(hydrated);
  t.Raw = raw;
  t.ResumeID = resume;
  t.Name = "truvel-seat-" + name() + "-" + id;
  t.Marker = name() + "/" + id;
  t.Started = [this, id, thread = lt.thread, log](int pgid,
                                                  const std::string& m) {
    journal::Record r{.MsgID = id,
                      .State = std::string(journal::kRunning),
                      .PGID = pgid,
                      .Marker = m,
                      .ThreadID = thread};
    if (Error err = j_->Add(r)) {
      log.Error("journal write failed", {{"err", err}});
    }
  };
  t.Events = driverEvents(lt.id, lt.thread);
  t.Permit = permit(lt.id, lt.thread);

  auto res = drv_->Turn(tctx, std::move(t));
  const Duration took =
      std::chrono::round<milliseconds>(SteadyClock::now() - start);
  const bool timed_out = tctx.Done() && Is(tctx.Cause(), ErrTurnTimeout);

  hubEvent fin{.Type = "turn.finished",
               .Thread = lt.thread,
               .Turn = lt.id,
               .Source = "local"};
  journal::Record rec{.MsgID = id,
                      .State = std::string(journal::kLocal),
                      .ThreadID = lt.thread};
  if (!res) {
    Error err = res.error();
    if (timed_out) {
      err = Errorf("turn_timeout (%s) passed: %w", m_.Limits.TurnTimeout, err);
    }
    fin.Error = clipErr(err.message());
    log.Warn("local turn failed", {{"err", err}, {"took", took}});
  } else {
    const drivers::Result& r = *res;
    fin.Kind = r.Kind;
    fin.Reason = r.Reason;
    fin.Text = r.Text;
    fin.ResumeID = r.ResumeID;
    rec.ResumeID = r.ResumeID;
    rec.Kind = r.Kind;
    log.Info("local turn finished",
             {{"kind", r.Kind}, {"took", took}, {"resume_id", r.ResumeID}});
    if (arch_) {
      Json meta = Json::object();
      meta["turn"] = lt.id;
      meta["source"] = "local";
      meta["driver"] = drv_->Kind();
      if (!r.Kind.empty()) meta["kind"] = r.Kind;
      if (!r.Reason.empty()) meta["reason"] = r.Reason;
      if (!r.ResumeID.empty()) meta["resumeId"] = r.ResumeID;
      arch_->add(archived{.thread = lt.thread.empty() ? "~inbox" : lt.thread,
                          .env = info.Env,
                          .user = lt.text,
                          .answer = r.Text,
                          .userAt = asked,
                          .answerAt = clock().Now(),
                          .meta = std::move(meta)});
    }
  }
  if (Error err = j_->Add(rec)) {
    log.Error("journal write failed", {{"err", err}});
  }
  hub_.publish(std::move(fin));
  tcancel();
}

}  // namespace truvel::supervisor
