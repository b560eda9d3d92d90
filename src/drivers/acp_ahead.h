// A thread's next agent, started beside its agent's last allowed turn so
// that no turn waits for a cold start: the old agent goes on serving until
// the replacement has been greeted, and the turn that gets it loads the
// thread's session in it as it would in any new agent.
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

  // Raised when the replacement is greeted or failed; the fields below
  // are written before and read after.
  Signal ready;
  std::shared_ptr<acpAgent> a;  // none when it failed or was dropped
  Error err;

  std::mutex mu;
  bool dropped = false;              // guarded by mu
  std::vector<std::string> notices;  // guarded by mu: for the next turn
};

}  // namespace truvel::drivers
