// What a seat's live view needs beyond its own fields: the running turn,
// the session's state and when it came, and the last error. Filled from the
// seat's published events and its session loop; read by `ps`.
#pragma once

#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "control/protocol.h"

namespace truvel::supervisor {

class seatLive {
 public:
  struct snapshot {
    std::string turn, source;  // source "inbox" or "local"
    Time turnAt{};
    std::string session;  // "opening", "open" or "retrying"
    Time sessionAt{};
    std::string lastErr;
    Time lastErrAt{};
  };

  explicit seatLive(Time created) : sessionAt_(created) {}

  // Learns from an event the seat publishes: a turn's start and end, and
  // the error a turn ended with.
  void observe(const control::Event& e);
  // The session opened; or opening it failed, or it was lost, with `err`.
  void sessionOpen(Time now);
  void sessionRetrying(Time now, const Error& err);

  snapshot get() const;

 private:
  mutable std::mutex mu_;  // guards every field below
  std::string turn_, source_;
  Time turnAt_{};
  std::string session_ = "opening";
  Time sessionAt_{};
  std::string lastErr_;
  Time lastErrAt_{};
};

}  // namespace truvel::supervisor
