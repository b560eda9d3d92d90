// A thread's next agent, started beside its agent's last allowed turn so
// that the turn after it finds the replacement greeted and in the thread's
// session instead of waiting for a cold start.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace truvel::drivers {

class acpAgent;

struct acpAhead {
  std::string thread;
  std::string seatSession;
  const acpAgent* from = nullptr;  // the agent it replaces; identity only
  Context ctx;                     // fires when it is no longer wanted
  CancelFunc cancel;

  // The replaced agent's last turn has ended, in session oldSession
  // (written before lastTurnDone is raised).
  Signal lastTurnDone;
  std::string oldSession;

  // Raised when the replacement is ready or failed; the fields below are
  // written before and read after.
  Signal ready;
  std::shared_ptr<acpAgent> a;  // none when it failed or was dropped
  Error err;
  std::string session;  // the session it works in, empty when none

  std::mutex mu;
  bool dropped = false;              // guarded by mu
  std::vector<std::string> notices;  // guarded by mu: for the next turn
};

}  // namespace truvel::drivers
