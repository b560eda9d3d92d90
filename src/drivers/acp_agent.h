// One ACP agent process of the warm pool: started in a process group of
// its own under the seat's limits, greeted, given turns of its thread, and
// closed with its group.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/thread.h"
#include "base/writer.h"
#include "drivers/acp_conn.h"
#include "drivers/driver.h"
#include "drivers/sinks.h"

namespace truvel::drivers {

class ACP;
class acpTurn;

// A session's config option that chooses the model, as the agent offered
// it in its session/new or session/load result; ID is empty when none.
struct acpModelOption {
  std::string ID;       // its "id" ("configId" in later drafts)
  std::string Current;  // its "currentValue"
};
// The model option among a session result's "configOptions": the select
// option of category "model", else the one whose id is "model".
acpModelOption findModelOption(const Json& sessionResult);

// A handle on an armed idle timer; Stop keeps it from firing (a run already
// under way is not waited for).
class acpTimer {
 public:
  virtual ~acpTimer() = default;
  virtual void Stop() = 0;
};

// The cause given to an agent's run signal when the runtime ends it.
extern const Error errTurnOver;

class acpAgent {
 public:
  acpAgent(ACP* d, std::string thread, std::string seatSession,
           std::string marker);
  ~acpAgent();
  acpAgent(const acpAgent&) = delete;
  acpAgent& operator=(const acpAgent&) = delete;

  // What a turn on the agent came to.
  struct Outcome {
    truvel::Result<drivers::Result> res;
    bool keep = false;   // the agent may stay warm
    bool retry = false;  // it was found dead before it said anything
  };
  Outcome turn(const Context& ctx, const std::string& resumeID, const Turn& t);

  // Closes its standard input, waits up to `grace` for it to exit, then
  // stops its group; waits for its reading to end. Once; later calls wait.
  void close(Duration grace);
  // `err` completed with why the agent died: its exit and stderr tail.
  Error failure(const Error& err);
  // Asks the agent to end its prompt in `session`, within a 1 s write
  // deadline, cleared afterwards when `restore`.
  void cancelPrompt(const std::string& session, bool restore);
  // The connection's handler.
  void handle(const rpcIn& msg);

  bool alive() const;
  std::string sessionID() const;

  // Fixed once started.
  ACP* const d;
  const std::string thread;
  const std::string seatSession;
  const std::string marker;
  int pgid = 0;
  std::unique_ptr<acpConn> c;

  // Guarded by the pool's lock.
  bool busy = false;
  int64_t turns = 0;
  std::unique_ptr<acpTimer> idle;
  uint64_t idleGen = 0;
  SteadyTime lastUsed{};

 private:
  friend class ACP;
  friend class acpTurn;

  // Started by ACP::spawn.
  UniqueFd inW_, outR_;       // the runtime's ends
  UniqueFd inR_, outW_;       // the agent's ends, until it has started
  std::once_flag agentEnds_;  // closes inR_ and outW_ once
  FdReader stdinReader_{-1};
  FdWriter stdoutWriter_{-1};
  tail errTail_{8192};
  CancelFunc kill_;
  Signal exited_;
  Error runErr_;  // written before exited_ is raised
  Signal read_;
  CancelFunc stopReading_;
  Thread runner_, reader_;
  std::mutex closeMu_;   // makes close run once
  bool closed_ = false;  // guarded by closeMu_

  mutable std::mutex mu_;
  std::string session_;  // guarded by mu_
  std::string modelOf_;  // guarded by mu_
  // The model config option that the agent offered for session_, if any.
  acpModelOption modelOption_;    // guarded by mu_
  bool noSetModel_ = false;       // it refused session/set_model; mu_
  bool modelWarned_ = false;      // it was said it has no model choice; mu_
  bool longLineWarned_ = false;   // a long prompt line was warned of; mu_
  std::shared_ptr<acpTurn> cur_;  // guarded by mu_
};

}  // namespace truvel::drivers
