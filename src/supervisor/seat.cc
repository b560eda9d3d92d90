#include "supervisor/seat.h"

#include "base/format.h"
#include "daemonclient/backoff.h"
#include "daemonclient/errors.h"
#include "platform/launcher.h"
#include "supervisor/supervisor.h"

namespace truvel::supervisor {

namespace dc = daemonclient;

seat::seat(Supervisor* s, const config::Manifest& m, Logger log)
    : s_(s),
      o_(s->options()),
      m_(m),
      log_(std::move(log)),
      hub_(this) {}

seat::~seat() = default;

Result<std::unique_ptr<seat>> seat::newSeat(Supervisor* s,
                                            const config::Manifest& m) {
  const Options& o = s->options();
  Logger log = s->log().With({{"seat", m.Seat}});
  auto j = journal::Journal::Open(o.StateDir, m.Seat, o.Now);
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
  // back, so the turn only needs to be closed in the journal.
  for (const journal::Record& r : st->j_->Orphans()) {
    bool killed = platform::KillOrphan(int(r.PGID), r.Marker, log);
    log.Warn("a turn of a previous run did not finish",
             {{"seq", r.Seq},
              {"msg_id", r.MsgID},
              {"pgid", r.PGID},
              {"killed", killed}});
    Error err = st->j_->Add({.Seq = r.Seq,
                             .MsgID = r.MsgID,
                             .State = std::string(journal::kFailed),
                             .ThreadID = r.ThreadID});
    if (err) log.Error("journal write failed", {{"err", err}});
  }
  if (m.Sessions.Enabled) {
    st->arch_ = std::make_unique<archiver>(st.get(), kArchiveQueue);
  }
  return st;
}

seat::SessionPtr seat::session() {
  std::lock_guard<std::mutex> l(mu_);
  return sess_;
}

void seat::run(const Context& shutdown, const Context& wctx) {
  dc::Backoff backoff{.Min = o_.BackoffMin, .Max = o_.BackoffMax};
  dc::SessionRequest req{.Scope = m_.Scope,
                         .Name = "truvel-runtime/" + m_.Seat,
                         .Seat = m_.Seat};
  for (;;) {
    auto opened = o_.Daemon->OpenSession(shutdown, req);
    if (!opened) {
      if (shutdown.Done()) return;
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
      std::lock_guard<std::mutex> l(mu_);
      sess_.reset();
    }
    if (shutdown.Done()) {
      log_.Info("seat closed");
      return;
    }
    Duration d = backoff.Next();
    log_.Warn("seat session lost: reopening", {{"err", err}, {"retry_in", d}});
    if (Sleep(shutdown, d)) return;
  }
}

Error seat::serve(const Context& shutdown, const Context& wctx,
                  const SessionPtr& sess) {
  auto [sctx, cancel] = WithCancel(shutdown);
  Chan<Error> errs(1);
  std::jthread status([this, sctx = sctx, sess] { statusLoop(sctx, sess); });
  std::jthread pull(
      [this, sctx = sctx, wctx, sess, errs] { pullLoop(sctx, wctx, sess, errs); });
  setState(kIdle, 0);

  Error result;
  for (;;) {
    std::optional<work> w;
    std::optional<Error> perr;
    // The queue comes first: an item taken after the shutdown is dropped
    // below, so that nothing queued is left unsettled.
    int i = Select({OnRecv(queue_, &w), OnRecv(errs, &perr),
                    On(sess->Done()), On(shutdown)});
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
  status.join();
  pull.join();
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
