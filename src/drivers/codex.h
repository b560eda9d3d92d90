// The codex driver: the Codex command-line agent, once per turn, in its
// exec mode with a stream of JSON events on standard output, one a line.
// The answer is the stream's last agent message, the conversation id its
// thread id, a failure its failure events.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "config/manifest.h"
#include "drivers/driver.h"
#include "drivers/worker.h"

namespace truvel::drivers {

// One line of the stream, as far as a turn needs it.
struct codexEvent {
  struct item {
    std::string Type;  // "agent_message" carries answer text
    std::string Text;
  };
  struct error {
    std::string Message;
  };
  std::string Type;            // "thread.started", "item.completed", ...
  std::string ThreadID;        // "thread_id", in "thread.started"
  std::string Message;         // in "error"
  std::optional<item> Item;    // in "item.completed"
  std::optional<error> Error;  // in "turn.failed"

  // Reads the type and then only the keys that type uses, so that keys the
  // driver does not know, whatever their shape, never cost an event.
  static truvel::Result<codexEvent> FromJson(const Json& j);
};

class Codex : public Driver {
 public:
  explicit Codex(proc p) : p_(std::move(p)) {}
  std::string Kind() const override { return "codex"; }
  truvel::Result<drivers::Result> Turn(const Context& ctx,
                                       drivers::Turn turn) override;

 private:
  proc p_;
};

// "exec", the manifest's driver.args, then "resume", "--json", the id,
// "-" when `resumeID` is set, else "--json", "-".
std::vector<std::string> codexArgs(const config::Manifest& m,
                                   std::string_view resumeID);

// The Result of the event stream `out`, starting from `resumeID`. Lines
// that are not events are skipped, and their number logged at debug level
// once. Errors: "codex: %s" with the failure's text.
truvel::Result<drivers::Result> parseCodex(std::string_view out,
                                           std::string_view resumeID,
                                           const Logger& log = Logger());

// A failed run's error. When `err` is an exit, the standard error is empty
// and the event stream `out` reports a failure, the error says "codex: exit
// status %d: %s" with the failure's text (cut with the truncation note) and
// wraps `err`. Any other error is returned unchanged.
Error codexExitError(const Error& err, std::string_view out,
                     std::string_view stderrText);

}  // namespace truvel::drivers
