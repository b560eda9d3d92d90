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

// Success and failure share one tail: the result or error fills both the turn.finished event and
// the journal record, then the record is appended and the event published.
void seat::runLocal(const Context& wctx, const SessionPtr& sess,
                    const localTurn& lt) {
  // This id names the run in the journal and to the driver, while clients see lt.id. With a clock
  // at 1700000000000000000 ns and lt.n of 3 it is "local-1700000000000000000-3".
  const std::string id = Sprintf("local-%d-%d", UnixNano(clock().Now()), lt.n);
  const Logger log = log_.With({{"turn", lt.id}, {"thread", lt.thread}});

  setState(kBusy, 0);
  // Runs at scope exit, so the seat still counts as busy when turn.finished is published.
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
  // Dumped before hydration, so Raw keeps the prompt as it was given while Inbox carries the
  // hydrated text.
  const std::string raw = DumpCompact(in.ToJson());
  const Time asked = clock().Now();
  drivers::Inbox hydrated = in;
  hydrated.Text = hydrate(wctx, info.Env, lt.thread, "", "", resume, lt.text);

  // A child of wctx, so the turn ends at its own limit or when the seat's work is cancelled,
  // whichever comes first.
  auto [tctx, tcancel] =
      WithTimeout(wctx, m_.Limits.TurnTimeout, ErrTurnTimeout);
  const SteadyTime start = SteadyClock::now();

  drivers::Turn t = driverTurn(info, 0, id, lt.id, lt.thread, log);
  t.Delivered = 1;
  t.Inbox = std::move(hydrated);
  t.Raw = raw;
  t.ResumeID = resume;
  t.Name = "truvel-seat-" + name() + "-" + id;
  t.Marker = name() + "/" + id;

  auto res = drv_->Turn(tctx, std::move(t));
  const Duration took =
      std::chrono::round<milliseconds>(SteadyClock::now() - start);
  // Done alone would also be true after a cancelled wctx; the cause tells the two apart. Only a
  // failed turn reads this, so a result that arrives at the limit still counts.
  const bool timed_out = tctx.Done() && Is(tctx.Cause(), ErrTurnTimeout);

  hubEvent fin{.Type = "turn.finished",
               .Thread = lt.thread,
               .Turn = lt.id,
               .Source = "local"};
  // ResumeID and Kind are filled in on success only; a failed turn is recorded without them.
  journal::Record rec{.MsgID = id,
                      .State = std::string(journal::kLocal),
                      .ThreadID = lt.thread};
  if (!res) {
    Error err = res.error();
    if (timed_out) {
      err = Errorf("turn_timeout (%s) passed: %w", m_.Limits.TurnTimeout, err);
    }
    finishedWith(fin, err);
    log.Warn("local turn failed", {{"err", err}, {"took", took}});
  } else {
    const drivers::Result& r = *res;
    finishedWith(fin, r);
    rec.ResumeID = r.ResumeID;
    rec.Kind = r.Kind;
    log.Info("local turn finished",
             {{"kind", r.Kind}, {"took", took}, {"resume_id", r.ResumeID}});
    archiveTurn(archived{.thread = lt.thread,
                         .env = info.Env,
                         .user = lt.text,
                         .userAt = asked},
                lt.id, "local", r.Kind, r);
  }
  // The turn has already run, so a failed append is logged and turn.finished still goes out.
  if (Error err = j_->Add(rec)) {
    log.Error("journal write failed", {{"err", err}});
  }
  hub_.publish(std::move(fin));
  tcancel();
}

}  // namespace truvel::supervisor
