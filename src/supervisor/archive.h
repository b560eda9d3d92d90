// The seat's archive writer, which keeps the seat's finished turns in the
// daemon's sessions archive. A seat without one holds a null writer; this
// build makes none (seats with sessions enabled run without an archive).
#pragma once

#include <string>

#include "base/clock.h"
#include "base/json.h"

namespace truvel::supervisor {

// One finished turn for the archive.
struct archived {
  std::string thread;  // "~inbox" for a message without a thread
  std::string env;
  std::string envID;
  std::string envThread;
  std::string user;    // the user's message as it arrived
  std::string answer;
  Time userAt{};
  Time answerAt{};
  Json meta;
};

class archiver {
 public:
  // Queues `r` without waiting.
  void add(archived r);

 private:
  archiver() = default;  // no writer exists in this build
};

}  // namespace truvel::supervisor
