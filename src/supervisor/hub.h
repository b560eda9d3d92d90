// The seat's attach hub: where the seat's events go out to the control
// clients attached to it, and where a gated permission waits for an
// attached person's answer. This build serves no control socket yet, so a
// hub never has a client: every event has nobody to go to, and every
// permission question returns unanswered at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "drivers/driver.h"

namespace truvel::supervisor {

class seat;

// One event for attached clients, with the control protocol's fields
// (types "state", "turn.started", "turn.finished", "notice", "nats.inbox",
// and the driver's own event types).
struct hubEvent {
  std::string Type;
  Time At{};
  std::string Seat;
  std::string Thread;
  std::string Turn;
  std::string Source;  // "nats" or "local"
  std::string MsgID;
  std::string Sender;
  std::string Text;
  std::string Kind;
  std::string Reason;
  std::string ResumeID;
  std::string Error;
  std::string Tool;
  std::string ToolKind;
  std::string Status;
  std::string Input;
  std::string Outcome;
  std::string Driver;
  std::string State;
  int64_t Position = 0;
};

class hub {
 public:
  // `s` owns the hub.
  explicit hub(seat* s) : seat_(s) {}
  hub(const hub&) = delete;
  hub& operator=(const hub&) = delete;

  // Hands `e` to every attached client without waiting.
  void publish(const hubEvent& e);
  // Detaches everyone with `reason`; no attachment is taken after it.
  void close(std::string_view reason);
  // The number of attached clients.
  size_t attached() const;
  // Puts a permission question to the attached clients; the chosen option
  // and true, or false when nobody answered.
  std::pair<std::string, bool> ask(const Context& ctx, std::string_view turn,
                                   std::string_view thread,
                                   const drivers::Permission& p);
  bool closed() const;

 private:
  seat* const seat_;
  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace truvel::supervisor
