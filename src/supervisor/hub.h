// The seat's attach hub: where the seat's events go out to the control
// clients attached to it, and where a gated permission waits for an
// attached person's answer.
//
// Every client has an outbox of its own, bounded by lines and bytes, and an
// event is encoded once for all of them. Publishing never waits for a
// client: one that lets its outbox fill is detached with a last fatal
// "error" event in the outbox's spare slot, and the seat runs on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/protocol.h"
#include "control/server.h"
#include "drivers/driver.h"

namespace truvel::supervisor {

class seat;
class hub;

// One event for attached clients: the control protocol's event.
using hubEvent = control::Event;

// The reason a client that fell behind is given.
inline constexpr std::string_view kFellBehind =
    "this client fell too far behind the seat's events: detached (the seat "
    "runs on)";

// One attachment. Its hub's seat must outlive every call on it: the
// supervisor keeps a closed seat until its control server has stopped.
class sub : public control::Subscription {
 public:
  sub(hub* h, std::string thread) : h_(h), thread_(std::move(thread)) {}

  // Detaches without a reason; idempotent.
  void Close() override;
  control::Outbox Events() override { return ch_; }
  // The hub's answer.
  Error Permit(const std::string& id, const std::string& option) override;
  // The seat's submit, to this attachment's thread.
  Error Prompt(const std::string& text) override;
  // The hub's reply.
  Error Reply(control::Event e) override;

  const std::string& thread() const { return thread_; }

 private:
  friend class hub;
  hub* const h_;
  const std::string thread_;
  control::Outbox ch_;
};

class hub {
 public:
  // `s` owns the hub.
  explicit hub(seat* s) : seat_(s) {}
  hub(const hub&) = delete;
  hub& operator=(const hub&) = delete;

  // Stamps `e` with the seat's name (and now, when it has no time) and
  // hands it to every attached client without waiting; a client whose
  // queue is full is detached.
  void publish(hubEvent e);
  // Detaches everyone with `reason`; no attachment or question is taken
  // after it.
  void close(std::string_view reason);
  // The number of attached clients.
  size_t attached() const;
  bool closed() const;

  // A new attachment whose prompts go to `thread`; error "seat <name> is
  // closing" once the hub is closed.
  Result<std::shared_ptr<sub>> add(std::string thread);
  // Detaches `s` (no reason: no last event); nothing when it is gone.
  void remove(sub* s);
  // Runs `put` under the hub's lock and puts the event it answers on `s`'s
  // outbox, so that the event reaches `s` ahead of anything published
  // after `put` acted. `put` is not run when `s` is detached or has no room
  // (it is detached then, as publish does); its error is returned.
  Error reply(sub* s, const std::function<Result<hubEvent>()>& put);

  // Puts a permission question of turn `turn` to the attached clients and
  // waits for an answer or for ctx. The chosen option and true, or false
  // when nobody is attached, nobody answered, or ctx fired first.
  std::pair<std::string, bool> ask(const Context& ctx, std::string_view turn,
                                   std::string_view thread,
                                   const drivers::Permission& p);
  // Answers question `id`; the first answer wins.
  Error answer(const std::string& id, const std::string& option);

  seat* owner() const { return seat_; }

 private:
  // Needs mu_ held. Removes `s` with a last fatal "error" event when
  // `reason` is not empty and closes its queue; the last one to go answers
  // every waiting question with nothing.
  void removeLocked(sub* s, std::string_view reason);

  seat* const seat_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<sub>> subs_;          // guarded by mu_
  std::map<std::string, Chan<std::string>> perms_;  // guarded by mu_
  uint64_t nperm_ = 0;                              // guarded by mu_
  bool closed_ = false;                             // guarded by mu_
};

}  // namespace truvel::supervisor
