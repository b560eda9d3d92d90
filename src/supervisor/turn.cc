// One turn of an accepted inbox message: the journal's "started" record
// first (without it no worker starts), then the driver under the turn's
// time limit, then one of four ends: an answer, a retry after a delay, a
// blocked answer on the last delivery, or a hand-back at shutdown.
#include "supervisor/turn.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "base/format.h"
#include "daemonclient/errors.h"
#include "platform/launcher.h"
#include "supervisor/answer.h"
#include "supervisor/seat.h"

namespace truvel::supervisor {

namespace dc = daemonclient;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs a message through one driver call and keeps three views of it in step: the journal, the
// seat's state and the hub. Once the started record is on disk the seat is busy until the function
// returns, retry pause included, and the hub gets a turn.started and a turn.finished whatever the
// driver returns. The callback from driverTurn can add a running record in between, under the same
// message id and marker. A failed or finished record is attempted before the message is settled or
// answered.
const Error ErrTurnTimeout = Error::New("turn_timeout passed");

void seat::turn(const Context& shutdown, const Context& wctx,
                const SessionPtr& sess, const dc::Event& ev,
                const drivers::Inbox& in, const std::shared_ptr<heartbeat>& hb,
                const Logger& log) {
  const std::string id = ev.MsgID();
  const std::string marker = Sprintf("%s/%d", name(), ev.Seq);

  journal::Record started{.Seq = ev.Seq,
                          .MsgID = id,
                          .State = std::string(journal::kStarted),
                          .Marker = marker,
                          .ThreadID = in.ThreadID};
  // No worker starts without it.
  if (!keep(shutdown, ev, hb, started, journal::kStarted, log)) return;

  setState(kBusy, ev.Seq);
  struct BackToIdle {
    seat* st;
    ~BackToIdle() { st->setState(kIdle, 0); }
  } back_to_idle{this};

  const std::string resume =
      in.ResumeID.empty() ? j_->ResumeID(in.ThreadID) : in.ResumeID;
  log.Info("turn starting", {{"driver", drv_->Kind()},
                             {"thread", in.ThreadID},
                             {"resume_id", resume}});
  {
    hubEvent e;
    e.Type = "turn.started";
    e.Source = "nats";
    e.Thread = in.ThreadID;
    e.Turn = id;
    e.MsgID = id;
    e.Text = in.Text;
    e.ResumeID = resume;
    hub_.publish(e);
  }

  const Time asked = clock().Now();
  const dc::SessionInfo& info = sess->Info;
  std::string prompt = hydrate(wctx, info.Env, in.ThreadID, in.EnvID,
                               in.ThreadID, resume, in.Text);

  auto [tctx, tcancel] =
      WithTimeout(wctx, m_.Limits.TurnTimeout, ErrTurnTimeout);
  const SteadyTime start = SteadyClock::now();

  drivers::Turn t = driverTurn(info, ev.Seq, id, id, in.ThreadID, log);
  t.Delivered = ev.Delivered;
  t.Inbox = in;
  t.Inbox.Text = std::move(prompt);
  t.Raw = ev.Data;
  t.ResumeID = resume;
  t.Name = Sprintf("truvel-seat-%s-%d-%d", name(), ev.Seq, ev.Delivered);
  t.Marker = marker;

  auto res = drv_->Turn(tctx, std::move(t));
  const Duration took =
      std::chrono::round<milliseconds>(SteadyClock::now() - start);
  // Read before the signal is released: only a fired turn signal has a
  // cause of its own.
  const bool timed_out = tctx.Done() && Is(tctx.Cause(), ErrTurnTimeout);
  tcancel();

  {
    hubEvent e;
    e.Type = "turn.finished";
    e.Source = "nats";
    e.Thread = in.ThreadID;
    e.Turn = id;
    e.MsgID = id;
    if (!res) {
      finishedWith(e, res.error());
    } else {
      finishedWith(e, *res);
    }
    hub_.publish(e);
  }

  if (!res) {
    const Error& err = res.error();
    std::string limit;
    if (timed_out) {
      limit = "turn_timeout";
    } else if (Is(err, platform::ErrMemoryMax)) {
      limit = "memory_max";
    }
    record(journal::Record{.Seq = ev.Seq,
                           .MsgID = id,
                           .State = std::string(journal::kFailed),
                           .Marker = marker,
                           .ThreadID = in.ThreadID},
           journal::kFailed, log);
    if (wctx.Done()) {
      log.Warn("turn stopped by the shutdown: handing the message back",
               {{"took", took}});
      if (hb) hb->stop();
      handBack(shutdown, ev, log);
      return;
    }
    if (ev.Delivered < o_.MaxDeliver) {
      const Duration delay = retryDelay(ev.Delivered);
      log.Warn("turn failed: handing the message back", {{"err", err},
                                                         {"limit", limit},
                                                         {"took", took},
                                                         {"retry_in", delay}});
      // The heartbeat keeps the message ours meanwhile, so the delay is the
      // pause before its next delivery.
      Signal lost = hb ? hb->lost : Signal();
      int got = Select({On(lost), On(shutdown), After(delay)});
      if (hb) hb->stop();
      if (got != 0) handBack(shutdown, ev, log);
      return;
    }
    log.Error("turn failed on its last delivery: publishing blocked",
              {{"err", err}, {"limit", limit}, {"took", took}});
    blocked(shutdown, wctx, sess, ev, id, in,
            limit.empty() ? kReasonFailed : kReasonLimit, limit,
            clipErr(err.message()), log);
    return;
  }

  const drivers::Result& r = *res;
  finished a{.Kind = std::string(r.Kind == kBlocked ? kBlocked : kDone),
             .Text = r.Text,
             .Reason = r.Reason,
             .Path = r.Path,
             .Artifacts = r.Artifacts,
             .EnvID = in.EnvID,
             .ThreadID = in.ThreadID,
             .URL = in.URL};
  journal::Record fin{.Seq = ev.Seq,
                      .MsgID = id,
                      .State = std::string(journal::kFinished),
                      .Marker = marker,
                      .ThreadID = in.ThreadID,
                      .ResumeID = r.ResumeID,
                      .Kind = a.Kind,
                      .Result = a.Encode()};
  // The answer goes out even unkept: its worker has run. (A copy of the
  // message would then run again; the failure is logged.)
  record(fin, journal::kFinished, log);
  log.Info("turn finished",
           {{"kind", a.Kind}, {"took", took}, {"resume_id", r.ResumeID}});

  archiveTurn(archived{.thread = in.ThreadID,
                       .env = info.Env,
                       .envID = in.EnvID,
                       .envThread = in.ThreadID,
                       .user = in.Text,
                       .userAt = asked},
              id, "nats", a.Kind, r);

  finish(shutdown, wctx, sess, ev, id, a, log);
}

}  // namespace truvel::supervisor
