// The acp driver: an Agent Client Protocol agent kept warm between turns,
// one process per conversation thread, so that a thread's next turn finds
// its agent, its session and its context still loaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/thread.h"
#include "drivers/acp_agent.h"
#include "drivers/driver.h"
#include "drivers/worker.h"

namespace truvel::drivers {

// The pool's limits.
inline constexpr int kMaxWarm = 4;
inline constexpr int64_t kMaxAgentTurns = 16;
inline constexpr Duration kDefaultIdleTimeout = std::chrono::minutes(10);
inline constexpr Duration kCloseGrace = std::chrono::seconds(2);
inline constexpr Duration kQuickGrace = std::chrono::milliseconds(500);
inline constexpr Duration kDyingGrace = std::chrono::seconds(2);
inline constexpr Duration kCancelWriteDeadline = std::chrono::seconds(1);
// How long a gated prompt may take to end by itself.
inline constexpr Duration kGateStop = std::chrono::seconds(2);

// The waits that the pool sits out in real time; tests shorten them.
struct acpWaits {
  Duration dying = kDyingGrace;  // a dead connection's agent to exit
  Duration gate = kGateStop;     // a gated prompt to end by itself
};

// How the pool replaces an agent that has served its turns.
struct acpPool {
  // Start the replacement beside the agent's last allowed turn; the agent
  // goes on serving until the replacement is greeted (it has one
  // limits.turn_timeout for that) and takes the next turn. Off, the turn
  // after the last starts it: a cold start and an initialize on that
  // turn's path.
  bool replaceAhead = true;
};

struct acpAhead;

class ACP : public Driver, public Closer, public WarmPool {
 public:
  // Arms a timer that calls `fn` once after `d` (on a timer thread; `fn`
  // returns quickly). Tests put in their own to fire idle timers at will.
  using AfterFunc = std::function<std::unique_ptr<acpTimer>(
      Duration d, std::function<void()> fn)>;

  explicit ACP(proc p, AfterFunc after = {}, acpWaits waits = {},
               acpPool pool = {});
  // Closes every agent.
  ~ACP() override;

  std::string Kind() const override { return "acp"; }
  truvel::Result<drivers::Result> Turn(const Context& ctx,
                                       drivers::Turn turn) override;
  // Closes every agent and waits until all are gone.
  void Close() override;

  const proc& p() const { return p_; }
  // How many agents this driver has started.
  int64_t spawns() const;
  // How many agents it holds now.
  int64_t Warm() const override;
  // Whether the replacement of the thread's agent, started ahead, is done
  // starting (greeted, or given up) and waits for the next turn.
  bool aheadReady(const std::string& thread) const;

 private:
  friend class acpAgent;
  friend class acpTurn;
  using agentPtr = std::shared_ptr<acpAgent>;

  struct checkedOut {
    agentPtr a;
    std::string resumeID;
    bool reused = false;
  };
  truvel::Result<checkedOut> checkout(const Context& ctx,
                                      const drivers::Turn& t);
  truvel::Result<agentPtr> spawnFor(const Context& ctx, const drivers::Turn& t);
  truvel::Result<agentPtr> spawn(const Context& ctx, const drivers::Turn& t);
  void checkin(const agentPtr& a, bool keep);

  // The replacement started ahead (acp_ahead.cc).
  using aheadPtr = std::shared_ptr<acpAhead>;
  // Under mu_: the entry for `old`, which has begun its last turn `t`.
  aheadPtr planAhead(const agentPtr& old, const drivers::Turn& t);
  // Not under mu_: starts what planAhead planned.
  void startAhead(const aheadPtr& s, const drivers::Turn& t);
  void runAhead(const aheadPtr& s, const drivers::Turn& quiet);
  // Waits for `s` and hands it the turn; nullopt when it failed (the
  // caller starts an agent as without it).
  truvel::Result<std::optional<checkedOut>> takeAhead(const Context& ctx,
                                                      const drivers::Turn& t,
                                                      const aheadPtr& s,
                                                      std::string resume);
  // Under mu_: whether `a`, past its turns, serves on while its
  // replacement is started.
  bool bridges(const std::string& thread, const agentPtr& a) const;
  // Under mu_: takes the thread's entry out, if any.
  aheadPtr unplanAhead(const std::string& thread);
  // Not under mu_: closes what `s` started, or stops it starting.
  void dropAhead(const aheadPtr& s);
  void reap(const agentPtr& a, uint64_t gen, Duration timeout);
  // Under mu_.
  void stopIdle(acpAgent* a);
  Duration idleTimeout() const;
  // Runs `fn` on a thread of its own, counted until it ends; Close waits.
  // When no thread can be had, runs `fn` on the caller's.
  void background(std::function<void()> fn);
  // The same, but false (and `fn` not run) when no thread can be had.
  bool tryBackground(const std::function<void()>& fn);
  void waitBackground();

  proc p_;
  AfterFunc after_;
  const acpWaits waits_;
  const acpPool pool_;
  mutable std::mutex mu_;  // the pool's lock
  std::map<std::string, agentPtr> agents_;
  std::map<std::string, aheadPtr> ahead_;  // by thread
  int64_t spawns_ = 0;
  bool closed_ = false;

  // Background closings and reaps (the reaps of the design).
  struct task {
    Thread t;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex bgMu_;
  std::list<task> bg_;  // guarded by bgMu_
};

}  // namespace truvel::drivers
