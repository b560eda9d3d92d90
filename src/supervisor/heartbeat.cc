// The heartbeat of a held inbox message: in-progress acknowledgements at a
// steady period, so the daemon does not deliver the message again while the
// runtime still works on it.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/thread.h"
#include "daemonclient/errors.h"
#include "supervisor/seat.h"

namespace truvel::supervisor {

namespace dc = daemonclient;

namespace {

// The beating thread and how to end it. Whoever drops the last reference
// ends and joins it, so a heartbeat that is never stopped still leaves no
// thread behind.
struct beats {
  CancelFunc cancel;
  Thread th;
  std::once_flag once;

  void stop() {
    std::call_once(once, [this] {
      cancel();
      th.Join();
    });
  }
  ~beats() { stop(); }
};

}  // namespace

std::shared_ptr<heartbeat> seat::startHeartbeat(const Context& wctx,
                                                const dc::Event& ev,
                                                const Logger& log) {
  const Duration period =
      o_.Heartbeat > Duration::zero() ? o_.Heartbeat : m_.AckWait / 3;
  auto hb = std::make_shared<heartbeat>();
  auto b = std::make_shared<beats>();
  auto [hctx, hcancel] = WithCancel(wctx);
  b->cancel = hcancel;
  auto th = StartThread(
      [hctx, period, lost = hb->lost, daemon = o_.Daemon, ack_id = ev.AckID,
       log] {
        // A period of zero would beat without pause; the manifest never gives
        // one, but a beat per millisecond is the least the daemon is asked.
        const Duration p =
            std::max<Duration>(period, std::chrono::milliseconds(1));
        while (!hctx.WaitFor(p)) {
          Error err = daemon->Ack(hctx, ack_id, dc::kProgress);
          if (!err) continue;
          if (dc::Code(err) == dc::kCodeNoMessage) {
            log.Warn(
                "in-progress refused: the ack id is gone (asleep past AckWait, "
                "or "
                "the daemon restarted); the message will be delivered again, "
                "and "
                "a running worker is left to finish");
            lost.Fire();
            return;
          }
          if (hctx.Done()) return;
          log.Debug("in-progress failed; retrying at the next beat",
                    {{"err", err}});
        }
      },
      "heartbeat");
  if (!th) {
    hcancel();
    log.Error("cannot start the message's heartbeat", {{"err", th.error()}});
    return nullptr;
  }
  b->th = std::move(*th);
  hb->stop = [b] { b->stop(); };
  return hb;
}

}  // namespace truvel::supervisor
