/*
 * Keeps a running agent process per conversation thread in agents_, so that successive turns of a
 * thread can share it. Turn borrows an agent through checkout, which reuses the registered one,
 * takes over a replacement started ahead, or starts a new one by way of spawnFor and spawn.
 * checkin gives it back and either closes it or arms the idle timer that leads to reap. mu_ guards
 * the maps and the agents' busy, turn-count and timer fields; starting and closing happen outside
 * it, because both can wait on a process. Once Close has set closed_, checkout refuses turns and a
 * start still under way closes its own agent.
 */
#include "drivers/acp.h"

#include <unistd.h>

#include <utility>

#include "base/format.h"
#include "drivers/acp_ahead.h"
#include "drivers/acp_turn.h"
#include "drivers/exit_error.h"

namespace truvel::drivers {

namespace {

// An idle timer on the process-wide deadline thread: no thread of its own
// while a warm agent waits.
class deadlineTimer : public acpTimer {
 public:
  // The timer is a context with deadline `d`; its end runs `fn` for as long as handle_ stays
  // registered, so the handle is kept for the timer's whole life.
  deadlineTimer(Duration d, std::function<void()> fn) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    cancel_ = cancel;
    handle_ = ctx.OnDone(std::move(fn));
  }
  ~deadlineTimer() override { Stop(); }
  // Unregisters first, so the cancel below cannot run the callback, and
  // waits for a callback already running.
  void Stop() override {
    handle_.Reset();
    cancel_();
  }

 private:
  CancelFunc cancel_;
  DoneHandle handle_;
};

std::unique_ptr<acpTimer> afterDeadline(Duration d, std::function<void()> fn) {
  return std::make_unique<deadlineTimer>(d, std::move(fn));
}

}  // namespace

ACP::ACP(proc p, AfterFunc after, acpWaits waits, acpPool pool)
    : p_(std::move(p)),
      after_(after ? std::move(after) : afterDeadline),
      waits_(waits),
      pool_(pool) {}

// Close may already have run; a second pass finds both maps empty and only waits for background
// work, whose threads still use this object.
ACP::~ACP() { Close(); }

// Counts attempts: spawn raises the number before its first step that can fail.
int64_t ACP::spawns() const {
  std::lock_guard<std::mutex> l(mu_);
  return spawns_;
}

// Busy agents count too; replacements still waiting in ahead_ do not.
int64_t ACP::Warm() const {
  std::lock_guard<std::mutex> l(mu_);
  return int64_t(agents_.size());
}

// A zero or negative setting selects the default of ten minutes.
Duration ACP::idleTimeout() const {
  Duration d = p_.m.Driver.IdleTimeout;
  return d > Duration::zero() ? d : kDefaultIdleTimeout;
}

void ACP::background(std::function<void()> fn) {
  // Late rather than never: a closing left undone would leak its agent.
  if (!tryBackground(fn)) fn();
}

// Also reaps earlier tasks: the ones whose flag is set are joined, which is quick as the flag is
// the last thing a task does. The thread is started and listed under one hold of bgMu_, so
// waitBackground cannot miss it in between.
bool ACP::tryBackground(const std::function<void()>& fn) {
  std::list<task> finished;
  bool started = false;
  {
    std::lock_guard<std::mutex> l(bgMu_);
    for (auto it = bg_.begin(); it != bg_.end();) {
      // Taken before the splice, after which `it` walks the other list.
      auto next = std::next(it);
      if (it->finished->load()) finished.splice(finished.end(), bg_, it);
      it = next;
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto t = StartThread([fn, flag] {
      fn();
      flag->store(true);
    });
    if (t) {
      bg_.push_back(task{std::move(*t), flag});
      started = true;
    } else {
      p_.log.Error("acp: no thread for background work", {{"err", t.error()}});
    }
  }
  for (auto& t : finished) t.t.Join();
  return started;
}

// Joins outside bgMu_, so that a running task can still add another; the loop then picks that one
// up and ends only when a swap finds nothing.
void ACP::waitBackground() {
  for (;;) {
    std::list<task> all;
    {
      std::lock_guard<std::mutex> l(bgMu_);
      all.swap(bg_);
    }
    if (all.empty()) return;
    for (auto& t : all) t.t.Join();
  }
}

void ACP::stopIdle(acpAgent* a) {
  if (a->idle) {
    a->idle->Stop();
    a->idle.reset();
  }
  // Stopping the timer cannot recall a reap already handed to a background thread. The new number
  // does: if the timer was armed with 5, this makes it 6, and the late reap sees the mismatch and
  // returns.
  a->idleGen++;
}

truvel::Result<drivers::Result> ACP::Turn(const Context& ctx,
                                          drivers::Turn turn) {
  auto co = checkout(ctx, turn);
  if (!co) return Fail(co.error());
  acpAgent::Outcome out = co->a->turn(ctx, co->resumeID, turn);
  // Tried again just once, and only for a reused agent that died before anything was heard from
  // it; after that, a repeat could do the same work twice.
  if (!out.res && co->reused && out.retry && !ctx.Done()) {
    p_.log.Warn("acp: the thread's warm agent died: starting it again",
                {{"thread", turn.Inbox.ThreadID}, {"err", out.res.error()}});
    turn.emit(Event{.Type = "notice",
                    .Text = "the warm agent had died: starting it again"});
    // Without a session named by the turn, the new agent resumes the dead one's. It is read before
    // checkin lets the old agent go.
    std::string resume = co->resumeID;
    if (resume.empty()) resume = co->a->sessionID();
    checkin(co->a, false);
    auto b = spawnFor(ctx, turn);
    if (!b) return Fail(b.error());
    acpAgent::Outcome again = (*b)->turn(ctx, resume, turn);
    checkin(*b, again.keep);
    return std::move(again.res);
  }
  checkin(co->a, out.keep);
  return std::move(out.res);
}

truvel::Result<ACP::checkedOut> ACP::checkout(const Context& ctx,
                                              const drivers::Turn& t) {
  std::string resume = t.ResumeID;
  const std::string& thread = t.Inbox.ThreadID;
  aheadPtr ready;  // the thread's replacement, started ahead
  {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) return Fail(Error::New("acp: the driver is closed"));
    std::vector<agentPtr> toClose;
    std::vector<aheadPtr> toDrop;
    bool busy = false;
    auto it = agents_.find(thread);
    if (it != agents_.end()) {
      agentPtr a = it->second;
      stopIdle(a.get());
      std::string why;
      if (a->busy) {
        why = "it is still busy";
      } else if (!a->alive()) {
        why = "it exited";
      } else if (a->seatSession != t.Session.ID) {
        // An agent serves at most 16 turns unless bridges lets it go on: with `turns` at 15 it is
        // taken and becomes 16, and the next checkout finds 16 > 15 and replaces it.
        why = "the seat session it was started under ended";
      } else if (a->turns > kMaxAgentTurns - 1 && !bridges(thread, a)) {
        why = Sprintf("it served %d turns", a->turns);
      }
      if (why.empty()) {
        // Set before the lock is released, since eviction and reap pass over a busy agent.
        a->busy = true;
        a->turns++;
        aheadPtr next = planAhead(a, t);
        l.unlock();
        t.started(a->pgid, a->marker);
        if (next) startAhead(next, t);
        return checkedOut{a, resume, true};
      }
      // Remembered because a busy predecessor rules out the replacement started ahead, further
      // down.
      busy = a->busy;
      agents_.erase(it);
      toClose.push_back(a);
      std::string old = a->sessionID();
      if (resume.empty()) resume = old;
      p_.log.Info("acp: replacing the thread's agent",
                  {{"thread", thread}, {"why", why}, {"session", old}});
      if (why == "it exited") {
        t.emit(Event{.Type = "notice",
                     .Text = "the warm agent had exited: starting it again"});
      }
    }
    // A replacement started ahead serves in the seat session it was
    // started under, and only once the agent it replaces is done.
    if (aheadPtr s = unplanAhead(thread)) {
      if (!busy && s->seatSession == t.Session.ID) {
        ready = s;
      } else {
        toDrop.push_back(s);
      }
    }
    // Makes room for one more: with four agents held, one goes and three remain. Busy agents are
    // passed over, so when all are busy the loop gives up and the pool grows past kMaxWarm for a
    // while.
    while (agents_.size() >= size_t(kMaxWarm)) {
      auto lru = agents_.end();
      for (auto j = agents_.begin(); j != agents_.end(); ++j) {
        if (j->second->busy) continue;
        if (lru == agents_.end() ||
            j->second->lastUsed < lru->second->lastUsed) {
          lru = j;
        }
      }
      if (lru == agents_.end()) break;
      agentPtr a = lru->second;
      stopIdle(a.get());
      agents_.erase(lru);
      toClose.push_back(a);
      if (aheadPtr s = unplanAhead(a->thread)) toDrop.push_back(s);
      p_.log.Info("acp: closing the least recently used warm agent",
                  {{"thread", a->thread}, {"max_warm", int64_t(kMaxWarm)}});
    }
    l.unlock();
    for (auto& a : toClose) {
      background([a] { a->close(kCloseGrace); });
    }
    for (auto& s : toDrop) dropAhead(s);
  }
  if (ready) {
    auto took = takeAhead(ctx, t, ready, resume);
    if (!took) return Fail(took.error());
    // An empty result means the replacement failed, and the turn falls through to a cold start.
    if (*took) return std::move(**took);
  }
  auto a = spawnFor(ctx, t);
  if (!a) return Fail(a.error());
  return checkedOut{*a, resume, false};
}

truvel::Result<ACP::agentPtr> ACP::spawnFor(const Context& ctx,
                                            const drivers::Turn& t) {
  auto a = spawn(ctx, t);
  if (!a) return Fail(a.error());
  std::unique_lock<std::mutex> l(mu_);
  // spawn ran without the lock, so Close may have emptied the pool meanwhile; an agent registered
  // now would be missed by it.
  if (closed_) {
    l.unlock();
    (*a)->close(kQuickGrace);
    return Fail(Error::New("acp: the driver is closed"));
  }
  agentPtr old;
  auto it = agents_.find(t.Inbox.ThreadID);
  // Another turn of the same thread may have registered an agent during the start. The newer one
  // takes the entry, and the displaced one is closed in the background.
  if (it != agents_.end() && it->second != *a) {
    old = it->second;
    stopIdle(old.get());
  }
  (*a)->busy = true;
  (*a)->turns = 1;
  agents_[t.Inbox.ThreadID] = *a;
  l.unlock();
  if (old) background([old] { old->close(kCloseGrace); });
  return *a;
}

truvel::Result<ACP::agentPtr> ACP::spawn(const Context& ctx,
                                         const drivers::Turn& t) {
  int64_t n;
  {
    std::lock_guard<std::mutex> l(mu_);
    n = ++spawns_;
  }
  auto in = MakePipe();
  if (!in) return Fail(in.error());
  auto out = MakePipe();
  if (!out) return Fail(out.error());
  // Our ends never block the thread that writes or reads them; the
  // agent's ends stay as a program expects its standard streams.
  if (Error e = SetNonblock(in->write.get())) return Fail(e);
  if (Error e = SetNonblock(out->read.get())) return Fail(e);

  // The process id and the running number keep names apart: the third start in process 1234 gives
  // "1234-3".
  std::string id = Sprintf("%d-%d", int64_t(::getpid()), n);
  auto a = std::make_shared<acpAgent>(this, t.Inbox.ThreadID, t.Session.ID,
                                      p_.m.Seat + "/acp-" + id);
  a->inW_ = std::move(in->write);
  a->inR_ = std::move(in->read);
  a->outR_ = std::move(out->read);
  a->outW_ = std::move(out->write);
  a->stdinReader_ = FdReader(a->inR_.get());
  a->stdoutWriter_ = FdWriter(a->outW_.get());
  // Not derived from `ctx`: the agent has to outlive the turn that starts it.
  auto [runCtx, kill] = WithCancel(Context::Background());
  a->kill_ = kill;

  platform::Spec s = p_.spec(p_.m.Driver.Args, &a->stdinReader_, t,
                             &a->stdoutWriter_, &a->errTail_);
  s.Name = "truvel-seat-" + p_.m.Seat + "-acp-" + id;
  s.Marker = a->marker;
  // An agent lives for up to its last turn; the product saturates.
  Duration tt = p_.m.Limits.TurnTimeout;
  // Dividing first avoids overflow in the comparison; a ten-minute turn limit gives 160 minutes.
  s.Timeout = tt > Duration::max() / kMaxAgentTurns ? Duration::max()
                                                    : tt * kMaxAgentTurns;

  // Room for one value and TrySend keep the runner from blocking if nobody receives the pid.
  Chan<int> pgids(1);
  // The threads get a bare pointer, as a shared one would keep the agent alive from inside. close,
  // which the destructor also calls, joins both before the agent goes.
  acpAgent* raw = a.get();
  auto runner =
      StartThread([raw, runCtx, s = std::move(s), pgids, l = p_.l]() mutable {
        // Our copies of the agent's pipe ends must go once it runs: while outW_ is open here,
        // reading its output never reaches the end. The second call covers a run that never
        // started, and call_once makes it harmless otherwise.
        auto closeEnds = [raw] {
          std::call_once(raw->agentEnds_, [raw] {
            raw->inR_.reset();
            raw->outW_.reset();
          });
        };
        Error err = l->Run(runCtx, s, [&](int pid) {
          closeEnds();
          pgids.TrySend(pid);
        });
        closeEnds();
        // Stored before exited_ fires, so whoever has seen the signal can read it.
        raw->runErr_ = err;
        raw->exited_.Fire();
      });
  if (!runner) {
    a->kill_(errTurnOver);
    return Fail(Errorf("acp: the agent cannot start: %w", runner.error()));
  }
  a->runner_ = std::move(*runner);

  std::optional<int> pgid;
  // Index 0 is the pid; otherwise the run ended first. close then waits for the runner, after
  // which runErr_ is settled.
  if (Select({OnRecv(pgids, &pgid), On(a->exited_)}) != 0 || !pgid) {
    a->close(Duration::zero());
    return Fail(exitError(a->runErr_, a->errTail_.text()));
  }
  a->pgid = *pgid;
  t.started(a->pgid, a->marker);
  a->c = std::make_unique<acpConn>(a->inW_.get(), p_.log);
  auto [readCtx, stopReading] = WithCancel(Context::Background());
  a->stopReading_ = stopReading;
  auto reader = StartThread([raw, readCtx] {
    raw->c->readLoop(readCtx, raw->outR_.get(),
                     [raw](const rpcIn& m) { raw->handle(m); });
    raw->read_.Fire();
  });
  if (!reader) {
    a->close(Duration::zero());
    return Fail(Errorf("acp: the agent cannot be read: %w", reader.error()));
  }
  a->reader_ = std::move(*reader);
  p_.log.Info("acp: agent started", {{"thread", a->thread},
                                     {"pgid", int64_t(a->pgid)},
                                     {"marker", a->marker}});
  t.emit(Event{.Type = "notice",
               .Text = Sprintf("agent started (pgid %d)", a->pgid)});

  Json params = Json::object();
  params["protocolVersion"] = 1;
  params["clientCapabilities"] = Json::object();
  int64_t version = 0;
  Error err = a->c->call(ctx, "initialize", params, [&](const Json& j) {
    JsonReader r(j);
    r.Int("protocolVersion", &version);
    return r.Finish();
  });
  // `version` starts at 0, so a reply that leaves it unset is refused too.
  if (!err && version != 1) {
    err = Errorf(
        "acp: the agent speaks protocol version %d; the driver speaks %d",
        version, 1);
  }
  if (err) {
    if (!ctx.Done()) {
      // Asked before close, because failure adds the exit status and error output only when the
      // connection has ended by itself.
      err = a->failure(err);
      a->close(kQuickGrace);
      return Fail(err);
    }
    a->close(kQuickGrace);
    return Fail(Errorf("acp: turn stopped: %w", ctx.Cause()));
  }
  return a;
}

void ACP::checkin(const agentPtr& a, bool keep) {
  std::unique_lock<std::mutex> l(mu_);
  a->busy = false;
  a->lastUsed = SteadyClock::now();
  auto next = ahead_.find(a->thread);
  // Only a replacement planned for this very agent counts; the thread's entry may belong to a
  // successor.
  aheadPtr s = next != ahead_.end() && next->second->from == a.get()
                   ? next->second
                   : nullptr;
  if (!keep || closed_ || !a->alive()) {
    auto it = agents_.find(a->thread);
    // A checkout may have replaced this agent while it was busy; the successor's entry must stay.
    if (it != agents_.end() && it->second == a) agents_.erase(it);
    // Its replacement goes too: nothing would reap it if no turn came.
    if (s) ahead_.erase(next);
    l.unlock();
    dropAhead(s);
    a->close(kQuickGrace);
    return;
  }
  uint64_t gen = ++a->idleGen;
  Duration timeout = idleTimeout();
  // The agent owns the timer, so a shared pointer in the callback would keep the agent alive
  // through its own timer.
  std::weak_ptr<acpAgent> weak = a;
  a->idle = after_(timeout, [this, weak, gen, timeout] {
    background([this, weak, gen, timeout] {
      if (agentPtr a = weak.lock()) reap(a, gen, timeout);
    });
  });
}

void ACP::reap(const agentPtr& a, uint64_t gen, Duration timeout) {
  aheadPtr s;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A turn may have taken the agent, or taken and returned it, since the timer fired; the number
    // catches the second case.
    if (a->busy || gen != a->idleGen) return;
    auto it = agents_.find(a->thread);
    if (it == agents_.end() || it->second != a) return;
    agents_.erase(it);
    a->idle.reset();
    s = unplanAhead(a->thread);
  }
  dropAhead(s);
  p_.log.Info("acp: the thread's agent was idle: closing it",
              {{"thread", a->thread},
               {"idle_timeout", timeout},
               {"session", a->sessionID()}});
  a->close(kCloseGrace);
}

void ACP::Close() {
  std::vector<agentPtr> all;
  std::map<std::string, aheadPtr> ahead;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set in the same hold of the lock that empties the maps, so a later checkin or spawnFor
    // closes its agent instead of keeping it.
    closed_ = true;
    for (auto& [thread, a] : agents_) {
      stopIdle(a.get());
      all.push_back(a);
    }
    agents_.clear();
    ahead.swap(ahead_);
  }
  for (auto& [thread, s] : ahead) dropAhead(s);
  // Closed side by side: four agents that each use up the two-second grace take about two seconds
  // together, not eight.
  std::vector<Thread> closing;
  closing.reserve(all.size());
  for (auto& a : all) {
    auto t = StartThread([a] { a->close(kCloseGrace); });
    if (t) {
      closing.push_back(std::move(*t));
    } else {
      p_.log.Error("acp: no thread to close an agent: closing it here",
                   {{"err", t.error()}});
      a->close(kCloseGrace);
    }
  }
  for (auto& t : closing) t.Join();
  // Agents evicted, displaced or reaped earlier are no longer in agents_; their closings are
  // waited for here.
  waitBackground();
  if (!all.empty()) {
    p_.log.Info("acp: warm agents closed", {{"agents", int64_t(all.size())}});
  }
}

}  // namespace truvel::drivers
