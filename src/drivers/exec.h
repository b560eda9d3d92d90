// The exec driver: any executable as the seat's agent, one process per
// turn. The worker reads the message payload on standard input, finds the
// session's facts in its environment and prints its answer as plain text
// or as one JSON object; exit status 75 hands the turn to a person.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "drivers/driver.h"
#include "drivers/worker.h"

namespace truvel::drivers {

// The status by which a worker says it stopped short and blocks the turn.
inline constexpr int kExitBlocked = 75;

class Exec : public Driver {
 public:
  explicit Exec(proc p) : p_(std::move(p)) {}
  std::string Kind() const override { return "exec"; }
  truvel::Result<drivers::Result> Turn(const Context& ctx,
                                       drivers::Turn turn) override;

 private:
  proc p_;
};

// Reads a worker's standard output: one JSON object with the keys kind,
// text, reason, path and artifacts (no others; any letter case), or else
// plain text. Never fails.
drivers::Result parseExecOutput(std::string_view out);

}  // namespace truvel::drivers
