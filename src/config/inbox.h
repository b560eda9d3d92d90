// The inbox message payload that senders publish (truvel send) and the
// runtime reads: one JSON object, one record for both sides. Drivers read
// the thread, environment id, URL and text; the seat's intake decodes and
// checks it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace truvel::config {

struct Inbox {
  std::string Tenant;    // "tenant"
  std::string Env;       // "env"
  std::string Seat;      // "seat"
  std::string EnvID;     // "envId", left out when empty
  std::string ThreadID;  // "threadId", left out when empty
  std::string URL;       // "url", left out when empty
  std::string Text;      // "text"
  std::string ResumeID;  // "resumeId", left out when empty

  bool operator==(const Inbox&) const = default;

  Json ToJson() const;
  // Lenient: unknown keys are ignored, keys match without regard to case,
  // missing ones leave fields empty. Fails on anything but one object of
  // this shape (a wrong value type, not JSON, trailing data).
  static Result<Inbox> FromJson(std::string_view text);
};

}  // namespace truvel::config
