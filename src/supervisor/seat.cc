#include "supervisor/seat.h"

#include "base/format.h"
#include "base/thread.h"
#include "daemonclient/backoff.h"
#include "daemonclient/errors.h"
#include "platform/launcher.h"
#include "supervisor/supervisor.h"

namespace truvel::supervisor {

namespace dc = daemonclient;

seat::seat(Supervisor* s, const config::Manifest& m, Logger log)
    : s_(s), o_(s->options()), m_(m), log_(std::move(log)), hub_(this) {}

seat::~seat() = default;

Result<std::unique_ptr<seat>> seat::newSeat(Supervisor* s,
                                            const config::Manifest& m,
                                            bool* transient) {
  const Options& o = s->options();
  Logger log = s->log().With({{"seat", m.Seat}});
  auto j = journal::Journal::Open(o.StateDir, m.Seat, o.Now);
  if (transient) *transient = !j;
  if (!j) return Fail(Errorf("journal: %w", j.error()));
  auto drv = o.NewDriver(m, o.Launcher, log);
  if (!drv) {
    (void)(*j)->Close();
    return Fail(drv.error());
  }
  std::unique_ptr<seat> st(new seat(s, m, log));
  st->drv_ = std::move(*drv);
  st->j_ = std::move(*j);
  st->state_ = std::string(kIdle);
  st->since_ = o.Now->Now();

  // A turn that was running when an earlier run ended may have left its
  // worker behind; the message itself was never acknowledged and comes
  // back, so the turn only needs to be closed in the journal. A worker
  // started just before that end may have no "running" record naming its
  // group: the marker in its environment finds it. Every kill comes before
  // the first "failed" record, so that a crash in between leaves the turns
  // unfinished for the next start to find.
  const std::vector<journal::Record> orphans = st->j_->Orphans();
  std::vector<std::string> markers;
  std::vector<bool> named;
  for (const journal::Record& r : orphans) {
    markers.push_back(r.Marker);
    named.push_back(platform::KillOrphan(int(r.PGID), r.Marker, log));
  }
  if (int n = platform::KillMarked(markers, log); n > 0) {
    log.Warn("killed workers of unfinished turns found by their marker",
             {{"groups", n}});
  }
  for (size_t i = 0; i < orphans.size(); i++) {
    const journal::Record& r = orphans[i];
    const bool killed = named[i];
    log.Warn("a turn of a previous run did not finish", {{"seq", r.Seq},
                                                         {"msg_id", r.MsgID},
                                                         {"pgid", r.PGID},
                                                         {"killed", killed}});
    Error err = st->j_->Add({.Seq = r.Seq,
                             .MsgID = r.MsgID,
                             .State = std::string(journal::kFailed),
                             .ThreadID = r.ThreadID});
    if (err) {
      log.Error(
          "journal write failed",
          {{"msg_id", r.MsgID}, {"step", journal::kFailed}, {"err", err}});
    }
  }
  if (m.Sessions.Enabled) {
    st->arch_ = std::make_unique<archiver>(st.get(), kArchiveQueue);
    if (Error err = st->arch_->start()) {
      // Refused by the system for now: the seat is made again later.
      if (transient) *transient = true;
      st->arch_.reset();
      if (auto* c = dynamic_cast<drivers::Closer*>(st->drv_.get())) c->Close();
      if (Error e = st->j_->Close())
        log.Error("journal close failed", {{"err", e}});
      return Fail(Errorf("sessions archive writer: %w", err));
    }
  }
  return st;
}

seat::SessionPtr seat::session() {
  std::lock_guard<std::mutex> l(mu_);
  return sess_;
}

void seat::run(const Context& shutdown, const Context& wctx) {
  dc::Backoff backoff{.Min = o_.BackoffMin, .Max = o_.BackoffMax};
  const dc::SessionRequest req = sessionRequest();
  SessionPtr adopted;
  for (;;) {
    Result<SessionPtr> opened = adopted ? Result<SessionPtr>(std::move(adopted))
                                        : o_.Daemon->OpenSession(shutdown, req);
    adopted.reset();
    if (!opened) {
      if (shutdown.Done()) return;
      live_.sessionRetrying(clock().Now(), opened.error());
      Duration d = backoff.Next();
      std::string code = dc::Code(opened.error());
      if (code == dc::kCodeSeatBusy) {
        log_.Warn(
            "the seat has another live session on this machine (409): "
            "waiting for it to end",
            {{"retry_in", d}});
      } else if (code == dc::kCodeSeatUnsupported) {
        log_.Warn("the registrar has no seat form yet (platform seats Phase 0)",
                  {{"retry_in", d}});
      } else {
        log_.Warn("cannot open the seat session",
                  {{"err", opened.error()}, {"retry_in", d}});
      }
      if (Sleep(shutdown, d)) return;
      continue;
    }
    backoff.Reset();
    SessionPtr sess = std::move(*opened);
    live_.sessionOpen(clock().Now());
    log_.Info("seat session open", {{"env", sess->Info.Env},
                                    {"spiffe_id", sess->Info.SPIFFEID},
                                    {"driver", drv_->Kind()}});
    {
      std::lock_guard<std::mutex> l(mu_);
      sess_ = sess;
    }
    Error err = serve(shutdown, wctx, sess);
    if (shutdown.Done()) publishStatusNow(kOffline);
    (void)sess->Close();
    // Never cancelled: the connection was just closed, so the end comes.
    (void)sess->Done().Wait(Context());
    {
      // An answer that outlived its session opened the next one (see
      // answerSession): serving goes on with it.
      std::lock_guard<std::mutex> l(mu_);
      if (sess_ && sess_ != sess && !sess_->Done().Fired()) {
        adopted = sess_;
      } else {
        sess_.reset();
      }
    }
    if (shutdown.Done()) {
      if (adopted) {
        publishStatusNow(kOffline);
        (void)adopted->Close();
        std::lock_guard<std::mutex> l(mu_);
        sess_.reset();
      }
      log_.Info("seat closed");
      return;
    }
    if (adopted) {
      log_.Warn("seat session lost during a turn; its answer opened the next",
                {{"err", err}});
      continue;
    }
    live_.sessionRetrying(clock().Now(), err);
    Duration d = backoff.Next();
    log_.Warn("seat session lost: reopening", {{"err", err}, {"retry_in", d}});
    if (Sleep(shutdown, d)) return;
  }
}

Error seat::serve(const Context& shutdown, const Context& wctx,
                  const SessionPtr& sess) {
  auto [sctx, cancel] = WithCancel(shutdown);
  Chan<Error> errs(1);
  // A thread the system refuses fails this session's serving: the session
  // loop logs it and tries again after its pause.
  auto status = StartThread(
      [this, sctx = sctx, sess] { statusLoop(sctx, sess); }, "seat-status");
  if (!status) {
    cancel();
    return Errorf("status loop: %w", status.error());
  }
  auto pull = StartThread([this, sctx = sctx, wctx, sess,
                           errs] { pullLoop(sctx, wctx, sess, errs); },
                          "seat-pull");
  if (!pull) {
    cancel();
    return Errorf("pull loop: %w", pull.error());
  }
  setState(kIdle, 0);

  Error result;
  for (;;) {
    std::optional<work> w;
    std::optional<Error> perr;
    // The queue comes first: an item taken after the shutdown is dropped
    // below, so that nothing queued is left unsettled.
    int i = Select({OnRecv(queue_, &w), OnRecv(errs, &perr), On(sess->Done()),
                    On(shutdown)});
    if (i == 0) {
      if (!w) continue;  // closed only once the seat has stopped serving
      if (shutdown.Done()) {
        (void)drop(*w, true);
        result = shutdown.Err();
        break;
      }
      do_(shutdown, wctx, *w);
      continue;
    }
    if (i == 1) {
      result = perr ? *perr : Error::New("the pull loop ended");
      break;
    }
    if (i == 2) {
      result = Error::New("the seat session ended");
      break;
    }
    result = shutdown.Err();
    break;
  }
  cancel();
  status->Join();
  pull->Join();
  drainQueue(shutdown.Done());
  if (testStep_) testStep_("serve drained");
  return result;
}

void seat::do_(const Context& shutdown, const Context& wctx, work& w) {
  if (w.local) {
    // The serve loop runs only while a session is open, so there is one.
    if (SessionPtr sess = session()) runLocal(wctx, sess, *w.local);
    return;
  }
  if (w.ev && w.sess && w.sess == session()) {
    handle(shutdown, wctx, w.sess, *w.ev, w.hb);
  } else if (w.hb && w.hb->stop) {
    // Pulled under an earlier session: its ack id died with that session,
    // and the daemon delivers the message again by itself.
    w.hb->stop();
  }
  if (w.done) w.done->Fire();
}

void seat::close() {
  {
    // Under qmu_, so that a prompt is either in the queue before the drain
    // below or refused; none is left in a queue nobody serves.
    std::lock_guard<std::mutex> l(qmu_);
    queue_.Close();
  }
  drainQueue(true);
  if (testStep_) testStep_("close drained");
  hub_.close("the seat closed");
  if (arch_) arch_->close();
  if (auto* c = dynamic_cast<drivers::Closer*>(drv_.get())) c->Close();
  if (Error err = j_->Close()) {
    log_.Error("journal close failed", {{"err", err}});
  }
}

}  // namespace truvel::supervisor
