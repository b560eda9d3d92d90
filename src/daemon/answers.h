// Finding a seat's answer to a message among the stored messages: a done
// or blocked message that the seat itself sent (its sender verified by the
// daemon) whose in_reply_to is the message's id.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "daemonclient/client.h"

namespace truvel::daemon {

struct Answer {
  std::string kind;  // "done" or "blocked"
  uint64_t seq = 0;  // the answer's own stream sequence
  daemonclient::Json data;
};

// The answer to message `id` of `seat` in `env` among `events`, if any.
std::optional<Answer> FindAnswer(const std::vector<daemonclient::Event>& events,
                                 const std::string& env,
                                 const std::string& seat,
                                 const std::string& id);

// Looks through every stored answer of the seat, oldest first, without
// waiting: for a message id given again, whose answer may be long stored.
Result<std::optional<Answer>> FindStoredAnswer(const Context& ctx,
                                               const daemonclient::Client& c,
                                               const std::string& env,
                                               const std::string& seat,
                                               const std::string& id);

// Whether the daemon has ever seen a session of the seat: one open now, or
// the status it keeps of every seat that had one.
Result<bool> SeatKnown(const Context& ctx, const daemonclient::Client& c,
                       const daemonclient::Json& status, const std::string& env,
                       const std::string& seat);

// Whether the daemon's status lists an open session of the seat.
bool SessionOpen(const daemonclient::Json& status, const std::string& seat);

}  // namespace truvel::daemon
