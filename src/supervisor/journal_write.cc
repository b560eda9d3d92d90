// Journal appends on the message path. An append that fails is never passed
// over: it is logged with its step, the seat's status says that its journal
// cannot be written, and a record that must precede what follows holds the
// message instead of letting it run or go out unrecorded.
#include <algorithm>
#include <chrono>
#include <string>

#include "daemonclient/backoff.h"
#include "daemonclient/errors.h"
#include "supervisor/seat.h"

namespace truvel::supervisor {

namespace dc = daemonclient;

namespace {

// The longest pause before a failed message is handed back.
constexpr Duration kMaxRetryDelay = std::chrono::seconds(60);

}  // namespace

Duration seat::retryDelay(uint64_t delivered) const {
  return std::min<Duration>(
      o_.RetryDelay * int64_t(std::min<uint64_t>(delivered, 1 << 20)),
      kMaxRetryDelay);
}

void seat::journalWrote(const Error& err) {
  std::string why = err ? err.message() : std::string();
  bool changed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    changed = journalErr_ != why;
    journalErr_ = std::move(why);
  }
  if (changed) (void)kick_.TrySend(true);
}

bool seat::record(const journal::Record& r, std::string_view step,
                  const Logger& log) {
  Error err = j_->Add(r);
  journalWrote(err);
  if (err) log.Error("journal write failed", {{"step", step}, {"err", err}});
  return !err;
}

bool seat::keep(const Context& shutdown, const dc::Event& ev,
                const std::shared_ptr<heartbeat>& hb, const journal::Record& r,
                std::string_view step, const Logger& log) {
  Error err = j_->Add(r);
  journalWrote(err);
  if (!err) return true;
  log.Error("journal write failed", {{"step", step}, {"err", err}});
  setState(kPaused, ev.Seq);
  struct BackToIdle {
    seat* st;
    ~BackToIdle() { st->setState(kIdle, 0); }
  } back_to_idle{this};
  // The heartbeat keeps the message ours meanwhile, so holding it spends no
  // delivery; it goes back only once the retry delay has passed.
  const Duration delay = retryDelay(ev.Delivered);
  const SteadyTime until = SteadyClock::now() + delay;
  dc::Backoff bo{.Min = o_.BackoffMin, .Max = o_.BackoffMax};
  const Signal lost = hb ? hb->lost : Signal();
  for (;;) {
    const Duration left =
        std::chrono::duration_cast<Duration>(until - SteadyClock::now());
    if (left <= Duration::zero()) break;
    switch (
        Select({On(lost), On(shutdown), After(std::min(bo.Next(), left))})) {
      case 0:
        log.Warn(
            "the ack id was lost while the journal could not be "
            "written; the message is delivered again",
            {{"step", step}});
        return false;
      case 1:
        if (hb) hb->stop();
        handBack(shutdown, ev, log);
        return false;
      default:
        break;
    }
    err = j_->Add(r);
    journalWrote(err);
    if (!err) {
      log.Info("the journal can be written again", {{"step", step}});
      return true;
    }
  }
  log.Error("the journal cannot be written: handing the message back",
            {{"step", step}, {"err", err}, {"held", delay}});
  if (hb) hb->stop();
  handBack(shutdown, ev, log);
  return false;
}

}  // namespace truvel::supervisor
