// What the claude and codex drivers share: both continue a thread's
// conversation through the agent's own id, and both start a new one at
// once when the agent no longer knows that id, rather than failing a turn
// whose thread has simply outlived the agent's memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "config/manifest.h"
#include "drivers/driver.h"
#include "drivers/worker.h"

namespace truvel::drivers {

struct conversationRun {
  // The agent's arguments: resuming `resumeID`, or a new conversation when
  // it is empty.
  std::vector<std::string> (*args)(const config::Manifest& m,
                                   std::string_view resumeID);
  std::string_view lost;     // what the agent prints when it lost the id
  std::string_view warning;  // logged, with resume_id, before a second run
};

// Runs the agent with the turn's prompt on standard input, resuming the
// turn's id. When that run failed, the turn resumes an id, `ctx` has not
// fired and `lost` occurs in its standard output followed by its standard
// error tail, logs the warning and runs once more with a new conversation;
// only the last run's output counts.
proc::Output runConversation(const proc& p, const Context& ctx, const Turn& t,
                             const conversationRun& r);

}  // namespace truvel::drivers
