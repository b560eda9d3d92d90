// Intake: everything between the daemon's inbox and the start of a turn.
// The pull loop fetches one message at a time and waits for it to be done
// with, so a seat never holds more than one inbox message; the checks here
// decide whether a worker is spent on it at all.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "daemonclient/backoff.h"
#include "daemonclient/errors.h"
#include "supervisor/answer.h"
#include "supervisor/seat.h"
#include "supervisor/supervisor.h"

namespace truvel::supervisor {

namespace dc = daemonclient;
using std::chrono::seconds;

namespace {

// What the serve loop is told when the session it pulled under is gone.
Error sessionEnded() { return Error::New("the seat session ended"); }

}  // namespace

Logger seat::turnLog(const dc::Event& ev) const {
  return log_.With(
      {{"seq", ev.Seq}, {"msg_id", ev.MsgID()}, {"delivered", ev.Delivered}});
}

void seat::pullLoop(const Context& sctx, const Context& wctx,
                    const SessionPtr& sess, Chan<Error> errs) {
  dc::Backoff bo{.Min = o_.BackoffMin, .Max = o_.BackoffMax};
  const Signal ended = sess->Done();
  for (;;) {
    if (sctx.Done()) return;
    if (ended.Fired()) {
      errs.TrySend(sessionEnded());
      return;
    }
    // A pull waits long and must end with the session. No watcher of its
    // own is needed for that: the serve loop waits for the session's end
    // and cancels sctx as it leaves, which ends the pull (and a seat that
    // idles in a pull keeps no extra thread).
    auto got = o_.Daemon->Pull(sctx, name(), o_.PullWait);

    if (got && !got->has_value()) {
      bo.Reset();
      continue;
    }
    if (got) {
      bo.Reset();
      const dc::Event& ev = **got;
      Logger log = turnLog(ev);
      work w;
      w.ev = ev;
      w.sess = sess;
      w.hb = startHeartbeat(wctx, ev, log);
      if (!w.hb) {
        // Held without beats the message would come back behind our back:
        // it goes back after the usual pause instead.
        (void)Sleep(sctx, bo.Next());  // a shutdown still hands it back
        handBack(sctx, ev, log);
        continue;
      }
      w.done = Signal();
      Signal done = *w.done;
      std::shared_ptr<heartbeat> hb = w.hb;
      if (!enqueue(sctx, std::move(w))) {
        hb->stop();
        handBack(sctx, ev, log);
        return;
      }
      if (Select({On(done), On(sctx)}) == 1) return;
      continue;
    }

    const Error& err = got.error();
    if (sctx.Done()) return;
    if (ended.Fired() || dc::Code(err) == dc::kCodeNoSeat) {
      errs.TrySend(sessionEnded());
      return;
    }
    if (dc::Lost(err)) {
      errs.TrySend(Errorf("daemon: %w", err));
      return;
    }
    Duration d = bo.Next();
    if (dc::Code(err) == dc::kCodeNotConnected) {
      log_.Info("the daemon is offline (asleep, roaming or renewing)",
                {{"retry_in", d}});
    } else {
      log_.Warn("pull failed", {{"err", err}, {"retry_in", d}});
    }
    (void)Sleep(sctx, d);  // a shutdown ends the loop at its next turn
  }
}

bool seat::enqueue(const Context& ctx, work w) {
  {
    std::lock_guard<std::mutex> l(qmu_);
    // A closed queue is never served again: the caller hands the message
    // back. (Send below fails the same way when it closes meanwhile.)
    if (queue_.Closed()) return false;
    if (w.ev) announce(*w.ev);
    if (queue_.TrySend(w)) return true;
  }
  return !queue_.Send(ctx, std::move(w));
}

bool seat::drop(work& w, bool closing) {
  if (w.ev) {
    if (w.hb) w.hb->stop();
    handBack(Context(), *w.ev, turnLog(*w.ev));
    if (w.done) w.done->Fire();
    return false;
  }
  if (!closing) return true;
  if (w.local) {
    hubEvent e;
    e.Type = "turn.finished";
    e.Source = "local";
    e.Thread = w.local->thread;
    e.Turn = w.local->id;
    e.Error = "the seat closed before the turn ran";
    hub_.publish(e);
  }
  return false;
}

void seat::drainQueue(bool closing) {
  // The queue is emptied and the staying turns put back under qmu_, so a
  // prompt submitted meanwhile neither takes their room nor their place;
  // the drops, which reach the daemon and the clients, come after.
  std::vector<work> gone;
  {
    std::lock_guard<std::mutex> l(qmu_);
    std::vector<work> keep;
    while (auto w = queue_.TryRecv()) {
      if (!closing && w->local) {
        keep.push_back(std::move(*w));
      } else {
        gone.push_back(std::move(*w));
      }
    }
    for (auto& w : keep) (void)queue_.TrySend(std::move(w));
  }
  for (auto& w : gone) (void)drop(w, closing);
}

Error seat::settle(const Context& ctx, const dc::Event& ev,
                   std::string_view kind) {
  // Detached: a hand-back must still reach the daemon during shutdown.
  auto [c, cancel] = WithTimeout(WithoutCancel(ctx), seconds(15));
  Error err = o_.Daemon->Ack(c, ev.AckID, kind);
  cancel();
  return err;
}

void seat::handBack(const Context& ctx, const dc::Event& ev,
                    const Logger& log) {
  if (Error err = settle(ctx, ev, dc::kNak)) {
    log.Warn("hand-back failed: the message comes back after its ack wait",
             {{"err", err}});
  }
}

void seat::handle(const Context& shutdown, const Context& wctx,
                  const SessionPtr& sess, const dc::Event& ev,
                  const std::shared_ptr<heartbeat>& hb) {
  held_ = hb;
  struct StopBeats {
    seat* st;
    const std::shared_ptr<heartbeat>& hb;
    ~StopBeats() {
      if (hb && hb->stop) hb->stop();
      st->held_.reset();
    }
  } stop_beats{this, hb};

  const Logger log = turnLog(ev);
  const std::string id = ev.MsgID();

  // The journal first: a message answered before is never run again.
  if (auto last = j_->Last(id)) {
    const std::string& st = last->State;
    if (st == journal::kAcked || st == journal::kRefused ||
        st == journal::kPublished) {
      log.Info("a copy of an answered message: acking");
      ack(shutdown, ev, id, log);
      return;
    }
    if (st == journal::kFinished) {
      if (auto kept = finished::Decode(last->Result)) {
        if (ev.Delivered > o_.MaxDeliver) {
          // A kept answer the daemon keeps refusing would otherwise come
          // back every ack wait for ever.
          log.Error("the kept answer could not be published: given up",
                    {{"kind", kept->Kind}, {"max_deliver", o_.MaxDeliver}});
          ack(shutdown, ev, id, log);
          return;
        }
        log.Info(
            "redelivered after its turn finished: publishing the kept answer");
        finish(shutdown, wctx, sess, ev, id, *kept, log);
        return;
      }
    }
  }

  auto in = drivers::Inbox::FromJson(ev.Data);
  if (!in) {
    refuse(shutdown, wctx, sess, ev, id, drivers::Inbox{}, kReasonInvalid,
           "the inbox message is not the JSON payload of 01 §3.2", log);
    return;
  }
  const std::string& env = sess->Info.Env;
  if (in->Seat != name() || in->Env != env) {
    refuse(shutdown, wctx, sess, ev, id, *in, kReasonInvalid,
           Sprintf("addressed to %s.%s, not this seat (%s.%s)", in->Env,
                   in->Seat, env, name()),
           log);
    return;
  }
  if (TrimSpace(in->Text).empty()) {
    refuse(shutdown, wctx, sess, ev, id, *in, kReasonInvalid,
           "the message has no text", log);
    return;
  }
  if (!in->ResumeID.empty() && !config::ValidResumeID(in->ResumeID)) {
    refuse(shutdown, wctx, sess, ev, id, *in, kReasonInvalid,
           "resumeId: letters, digits and . _ : -, at most 128, not starting "
           "with -",
           log);
    return;
  }
  std::string sender;
  bool verified = false;
  if (ev.Sender) {
    sender = ev.Sender->SPIFFEID;
    verified = ev.Sender->Verified;
  }
  if (!m_.AllowsSender(sender, verified)) {
    refuse(shutdown, wctx, sess, ev, id, *in, kReasonSender,
           (verified ? sender : std::string("an unverified sender")) +
               " is not in this seat's allow_senders",
           log);
    return;
  }
  if (ev.Delivered > o_.MaxDeliver) {
    blocked(shutdown, wctx, sess, ev, id, *in, kReasonMaxDeliver, "",
            Sprintf("delivered %d times without an answer", ev.Delivered), log);
    return;
  }
  if (waitForBudget(shutdown, hb, ev, log)) {
    turn(shutdown, wctx, sess, ev, *in, hb, log);
  }
}

void seat::refuse(const Context& shutdown, const Context& wctx,
                  const SessionPtr& sess, const dc::Event& ev,
                  const std::string& id, const drivers::Inbox& in,
                  std::string_view reason, const std::string& detail,
                  const Logger& log) {
  log.Warn("refusing the message", {{"reason", reason}, {"detail", detail}});
  hubEvent e;
  e.Type = "notice";
  e.MsgID = id;
  e.Thread = in.ThreadID;
  e.Reason = std::string(reason);
  e.Text = "inbox message " + id + " refused: " + detail;
  hub_.publish(e);
  blocked(shutdown, wctx, sess, ev, id, in, reason, "", detail, log);
}

bool seat::waitForBudget(const Context& shutdown,
                         const std::shared_ptr<heartbeat>& hb,
                         const dc::Event& ev, const Logger& log) {
  bool paused = false;
  for (;;) {
    auto [turns, free_at] = j_->TurnsInWindow();
    if (turns < m_.Limits.MaxTurnsPerHour) {
      // A held message that may run now leaves the pause before its turn
      // makes the seat busy.
      if (paused) setState(kIdle, 0);
      return true;
    }
    setState(kPaused, ev.Seq);
    paused = true;
    log.Info("max_turns_per_hour spent: holding the message",
             {{"turns", turns}, {"free_at", free_at}});
    Duration d = free_at - clock().Now();
    d = std::clamp<Duration>(d, std::chrono::milliseconds(1), o_.RateCheck);
    Signal lost = hb ? hb->lost : Signal();
    int got = Select({On(lost), On(shutdown), After(d)});
    if (got == 2) continue;
    if (got == 0) {
      log.Warn(
          "the message's ack id was lost while it waited; it is delivered "
          "again");
    } else {
      if (hb) hb->stop();
      handBack(shutdown, ev, log);
    }
    setState(kIdle, 0);
    return false;
  }
}

}  // namespace truvel::supervisor
