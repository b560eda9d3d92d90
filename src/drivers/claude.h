// The claude driver: the Claude command-line agent, once per turn, in its
// print mode with a JSON result. The conversation lives in the agent; its
// session id travels back as the Result's ResumeID and forth as the next
// turn's ResumeID.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/manifest.h"
#include "drivers/driver.h"
#include "drivers/worker.h"

namespace truvel::drivers {

// The agent's JSON result; other keys are ignored.
struct claudeResult {
  std::string Type;  // "result" for a finished run
  std::string Subtype;
  bool IsError = false;   // "is_error"
  std::string Result;     // the answer, or the failure's text
  std::string SessionID;  // "session_id"

  static truvel::Result<claudeResult> FromJson(const Json& j);
};

class Claude : public Driver {
 public:
  explicit Claude(proc p) : p_(std::move(p)) {}
  std::string Kind() const override { return "claude"; }
  truvel::Result<drivers::Result> Turn(const Context& ctx,
                                       drivers::Turn turn) override;

 private:
  proc p_;
};

// "-p", "--output-format", "json", then "--resume" and the id when
// `resumeID` is set, then the manifest's driver.args.
std::vector<std::string> claudeArgs(const config::Manifest& m,
                                    std::string_view resumeID);

// The Result of the agent's whole standard output: one JSON result, or a
// JSON array of messages whose last element of type "result" is the one.
// Errors: "claude: output is not its JSON result: %w" and, for a result
// that is not a plain success, "claude: %s %s: %s" (type, subtype, text).
truvel::Result<drivers::Result> parseClaude(std::string_view out);

// A failed run's error. The agent explains many failures (no credentials,
// say) only in its JSON result on standard output, with an empty standard
// error: when `err` is an exit and `out` reads as a result with text, the
// error says "claude: exit status %d: %s" with that text (cut with the
// truncation note) and wraps `err`. Any other error is returned unchanged.
Error claudeExitError(const Error& err, std::string_view out);

}  // namespace truvel::drivers
