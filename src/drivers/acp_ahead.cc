// The pool's replacement of an agent that begins its last allowed turn:
// started and greeted beside that turn, while the old agent goes on
// serving, then handed the thread's next turn once greeted. The agent sees
// what a replacement started by that turn would see (initialize, then the
// turn's session/load of the old session), only the start is earlier.
#include "drivers/acp_ahead.h"

#include <utility>

#include "base/format.h"
#include "drivers/acp.h"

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
  if (tryBackground([this, s, quiet] { runAhead(s, quiet); })) return;
  // No thread for it: the next turn starts the replacement, as without.
  std::lock_guard<std::mutex> l(mu_);
  auto it = ahead_.find(s->thread);
  if (it != ahead_.end() && it->second == s) ahead_.erase(it);
}

void ACP::runAhead(const aheadPtr& s, const drivers::Turn& quiet) {
  // The old agent serves on while this runs: a start that hangs must not
  // keep it past its turns for long.
  Duration tt = p_.m.Limits.TurnTimeout;
  auto [ctx, stop] =
      tt > Duration::zero()
          ? WithTimeout(s->ctx, tt,
                        Error::New("its start took longer than turn_timeout"))
          : WithCancel(s->ctx);
  auto spawned = ctx.Done() ? Fail(Errorf("acp: turn stopped: %w", ctx.Cause()))
                            : spawn(ctx, quiet);
  stop();
  agentPtr a = spawned ? *spawned : nullptr;
  bool keep;
  {
    std::lock_guard<std::mutex> l(s->mu);
    keep = a && !s->dropped;
    if (keep) s->a = a;
    if (!spawned) s->err = spawned.error();
  }
  if (!keep && a) a->close(kQuickGrace);
  s->ready.Fire();
}

bool ACP::aheadReady(const std::string& thread) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = ahead_.find(thread);
  return it != ahead_.end() && it->second->ready.Fired();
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
  // It waited warm like a reused agent: one found dead before it said
  // anything is started again within the turn.
  return checkedOut{a, std::move(resume), true};
}

bool ACP::bridges(const std::string& thread, const agentPtr& a) const {
  auto it = ahead_.find(thread);
  return it != ahead_.end() && it->second->from == a.get() &&
         !it->second->ready.Fired();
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
