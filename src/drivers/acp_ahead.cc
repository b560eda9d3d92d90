// The pool's replacement of an agent that begins its last allowed turn:
// started, greeted and put in the thread's session beside that turn, then
// handed the thread's next turn. The agent sees what a replacement started
// by that next turn would see (initialize, session/load of the old
// session, the model), only earlier.
#include "drivers/acp_ahead.h"

#include <utility>

#include "base/format.h"
#include "drivers/acp.h"
#include "drivers/acp_turn.h"

namespace truvel::drivers {

ACP::aheadPtr ACP::planAhead(const agentPtr& old, const drivers::Turn& t) {
  if (!pool_.replaceAhead || closed_ || old->turns != kMaxAgentTurns ||
      ahead_.contains(old->thread)) {
    return nullptr;
  }
  auto s = std::make_shared<acpAhead>();
  s->thread = old->thread;
  s->seatSession = t.Session.ID;
  s->from = old.get();
  auto [ctx, cancel] = WithCancel(Context::Background());
  s->ctx = ctx;
  s->cancel = cancel;
  ahead_[old->thread] = s;
  return s;
}

void ACP::startAhead(const aheadPtr& s, const drivers::Turn& t) {
  // The replacement's start belongs to no turn yet: its notices wait for
  // the turn that gets it, and nobody is asked anything.
  drivers::Turn quiet = t;
  quiet.Started = nullptr;
  quiet.Permit = nullptr;
  std::weak_ptr<acpAhead> weak = s;
  quiet.Events = [weak](const Event& e) {
    auto s = weak.lock();
    if (!s || e.Type != "notice") return;
    std::lock_guard<std::mutex> l(s->mu);
    s->notices.push_back(e.Text);
  };
  background([this, s, quiet] { runAhead(s, quiet); });
}

void ACP::runAhead(const aheadPtr& s, const drivers::Turn& quiet) {
  agentPtr a;
  std::string session;
  Error err;
  auto spawned = spawn(s->ctx, quiet);
  if (!spawned) {
    err = spawned.error();
  } else {
    a = *spawned;
    // The old session is final only once the old agent's last turn ended.
    if (Select({On(s->lastTurnDone), On(s->ctx)}) != 0) {
      err = s->ctx.Cause();
    } else if (!s->oldSession.empty()) {
      auto [tctx, tcancel] = WithCancel(s->ctx);
      acpTurn tr(a.get(), quiet, tctx, tcancel);
      auto got = tr.ensureSession(tctx, s->oldSession);
      tcancel();
      if (got) {
        session = *got;
      } else {
        err = got.error();
      }
    }
  }
  bool keep;
  {
    std::lock_guard<std::mutex> l(s->mu);
    keep = !err && !s->dropped;
    if (keep) {
      s->a = a;
      s->session = session;
    }
    s->err = err;
  }
  if (!keep && a) a->close(kQuickGrace);
  s->ready.Fire();
}

truvel::Result<std::optional<ACP::checkedOut>> ACP::takeAhead(
    const Context& ctx, const drivers::Turn& t, const aheadPtr& s,
    std::string resume) {
  if (Select({On(s->ready), On(ctx)}) != 0) {
    dropAhead(s);
    return Fail(Errorf("acp: turn stopped: %w", ctx.Cause()));
  }
  agentPtr a;
  std::vector<std::string> notices;
  {
    std::lock_guard<std::mutex> l(s->mu);
    a = std::move(s->a);
    notices = std::move(s->notices);
  }
  if (!a || !a->alive()) {
    p_.log.Warn("acp: the agent started ahead did not make it: starting one",
                {{"thread", t.Inbox.ThreadID},
                 {"err", s->err ? s->err : Error::New("it exited")}});
    if (a) background([a] { a->close(kQuickGrace); });
    return std::nullopt;
  }
  agentPtr old;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) {
      l.unlock();
      a->close(kQuickGrace);
      return Fail(Error::New("acp: the driver is closed"));
    }
    auto it = agents_.find(t.Inbox.ThreadID);
    if (it != agents_.end() && it->second != a) {
      old = it->second;
      stopIdle(old.get());
    }
    a->busy = true;
    a->turns = 1;
    agents_[t.Inbox.ThreadID] = a;
  }
  if (old) background([old] { old->close(kCloseGrace); });
  t.started(a->pgid, a->marker);
  for (auto& n : notices) t.emit(Event{.Type = "notice", .Text = std::move(n)});
  // The pool loaded the old session on the turn's behalf; where it did not
  // load, the session made instead is the one to go on in.
  if (resume == s->oldSession && !s->session.empty()) resume = s->session;
  return checkedOut{a, resume, true};
}

ACP::aheadPtr ACP::unplanAhead(const std::string& thread) {
  auto it = ahead_.find(thread);
  if (it == ahead_.end()) return nullptr;
  aheadPtr s = it->second;
  ahead_.erase(it);
  return s;
}

void ACP::dropAhead(const aheadPtr& s) {
  if (!s) return;
  agentPtr a;
  {
    std::lock_guard<std::mutex> l(s->mu);
    s->dropped = true;
    a = std::move(s->a);
  }
  s->cancel(Error::New("the agent started ahead is not needed"));
  if (a) background([a] { a->close(kCloseGrace); });
}

}  // namespace truvel::drivers
