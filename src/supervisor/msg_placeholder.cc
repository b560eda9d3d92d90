// Temporary: stands in for the message path until it is merged.
#include "supervisor/seat.h"

namespace truvel::supervisor {

void seat::pullLoop(const Context& sctx, const Context&, const SessionPtr& sess,
                    Chan<Error> errs) {
  // Index 1 is the session's end; index 0, a cancelled sctx, means serve is already stopping and
  // needs no report.
  if (Select({On(sctx), On(sess->Done())}) == 1) {
    (void)errs.TrySend(Error::New("the seat session ended"));
  }
}
bool seat::enqueue(const Context& ctx, work w) {
  return !queue_.Send(ctx, std::move(w));
}
void seat::handle(const Context&, const Context&, const SessionPtr&,
                  const daemonclient::Event&,
                  const std::shared_ptr<heartbeat>& hb) {
  if (hb && hb->stop) hb->stop();
}
// True only for a local turn while the seat is not closing, which makes drainQueue keep it.
bool seat::drop(work& w, bool closing) {
  if (w.local) return !closing;
  if (w.hb && w.hb->stop) w.hb->stop();
  if (w.ev) (void)settle(Context(), *w.ev, "nak");
  if (w.done) w.done->Fire();
  return false;
}
void seat::drainQueue(bool closing) {
  // Set aside until the queue is empty; sent back inside the loop, they would be received again
  // without end.
  std::vector<work> keep;
  while (auto w = queue_.TryRecv()) {
    if (drop(*w, closing)) keep.push_back(std::move(*w));
  }
  for (auto& w : keep) (void)queue_.TrySend(std::move(w));
}
Error seat::settle(const Context& ctx, const daemonclient::Event& ev,
                   std::string_view kind) {
  // Detached from ctx, so the answer can go out after a cancellation.
  return o_.Daemon->Ack(WithoutCancel(ctx), ev.AckID, kind);
}

}  // namespace truvel::supervisor
