// Waiting requests (pull, stream_read) parked in the connection loop: a
// look at the store, and when it finds nothing, the connection goes to the
// loop and the wait to the wait list, so that no thread is held while it
// waits. A change that can feed it, its deadline, or a redelivery coming
// due runs it again on a worker.
#include <algorithm>

#include "base/format.h"
#include "daemon/server.h"

namespace truvel::daemon {

namespace dc = daemonclient;
using dc::Json;

namespace {

// A wake-up may come a little before the store can show what woke it (a
// NATS server tells subscribers before its stream has the message): a
// look that found nothing looks again after these pauses, doubling.
constexpr Duration kFirstRecheck = std::chrono::milliseconds(5);
constexpr int kRechecks = 6;

}  // namespace

void Server::resumeWait(std::shared_ptr<Wait> w) {
  // At a stop the pool refuses it: the connection closes with it.
  (void)quick_.Resume([this, w] { runWait(w); });
}

void Server::runWait(std::shared_ptr<Wait> w) {
  for (;;) {
    if (w->pull && !sessionContext(w->seat) && !stop_ctx_.Done()) {
      // The session ended: its pull must not take messages for nobody.
      (void)writeAnswer(w->conn.get(),
                        Refuse(dc::kCodeNoSeat, "no open seat session"));
      return;
    }
    // Joined before the look, so that a change during it is not lost.
    uint64_t ticket = waits_->Join(w->filter);
    bool last =
        ticket == 0 || stop_ctx_.Done() || SteadyClock::now() >= w->until;
    bool found = false;
    if (w->pull) {
      auto got = messages_->Fetch(stop_ctx_, w->consumer, w->batch, Duration(0),
                                  limits_.page);
      found = !got || !got->empty();
      if (found || last) {
        waits_->Leave(ticket);
        answerPull(*w, std::move(got));
        return;
      }
    } else {
      auto got = messages_->Read(stop_ctx_, kSeatsStream, w->filter, w->after,
                                 w->batch, Duration(0), limits_.page);
      found = !got || !got->empty();
      if (found || last) {
        waits_->Leave(ticket);
        if (!got) {
          (void)writeAnswer(w->conn.get(),
                            Refuse(dc::kCodeUnavailable,
                                   Sprintf("stream_read: %v", got.error())));
          return;
        }
        dc::Response r;
        r.OK = true;
        for (const auto& m : *got) r.Events.push_back(ToEvent(m));
        (void)writeAnswer(w->conn.get(), dc::ToJson(r));
        return;
      }
    }
    // What may come without a word: a redelivery coming due, or what a
    // wake-up announced a little early. Such a deadline that finds nothing
    // counts as a miss; the wait's own end and the store's slow look do not.
    SteadyTime wake_at = w->until;
    SteadyTime soon = SteadyTime::max();
    if (w->misses > 0 && w->misses <= kRechecks) {
      soon = SteadyClock::now() + kFirstRecheck * (1 << (w->misses - 1));
    }
    if (w->pull) {
      if (auto r = messages_->NextRedelivery(w->consumer); r) {
        soon = std::min(soon, *r);
      }
      if (Duration every = messages_->LookEvery(); every != Duration::max()) {
        wake_at = std::min(wake_at, SaturatingAdd(SteadyClock::now(), every));
      }
    }
    bool early = soon < wake_at;
    wake_at = std::min(wake_at, soon);
    uint64_t id =
        loop_.Park(w->conn, wake_at,
                   [this, w, ticket, early](UniqueFd conn, bool hung_up) {
                     waits_->Leave(ticket);
                     if (hung_up) return;  // nobody to answer
                     w->conn = std::move(conn);
                     w->misses = early ? std::max(w->misses, 0) + 1 : 0;
                     resumeWait(w);
                   });
    if (id == 0) {
      waits_->Leave(ticket);
      (void)writeAnswer(w->conn.get(),
                        Refuse(dc::kCodeUnavailable,
                               "the daemon cannot hold a waiting request now"));
      return;
    }
    // From here the loop or the wake-up owns `w`, whichever comes first.
    if (waits_->Arm(ticket, [this, w, id] {
          UniqueFd conn = loop_.Unpark(id);
          if (!conn) return;  // its deadline or hang-up came first
          w->conn = std::move(conn);
          w->misses = 1;
          resumeWait(w);
        })) {
      return;
    }
    // A change came during the look: look again, if the loop has not
    // ended the wait meanwhile.
    UniqueFd conn = loop_.Unpark(id);
    if (!conn) return;
    w->conn = std::move(conn);
  }
}

void Server::answerPull(Wait& w, Result<std::vector<Delivery>> got) {
  log_.Debug("pull ended",
             {{"seat", w.seat}, {"events", int64_t(got ? got->size() : 0)}});
  if (!got) {
    if (Is(got.error(), ErrNoConsumer)) {
      (void)writeAnswer(w.conn.get(),
                        Refuse(dc::kCodeNoSeat, "no open seat session"));
      return;
    }
    (void)writeAnswer(w.conn.get(), Refuse(dc::kCodeUnavailable,
                                           Sprintf("pull: %v", got.error())));
    return;
  }
  dc::Response r;
  r.OK = true;
  for (const auto& d : *got) {
    dc::Event e = ToEvent(d.stored);
    e.AckID = d.ack_id;
    e.Delivered = d.delivered;
    r.Events.push_back(std::move(e));
  }
  if (Error e = writeAnswer(w.conn.get(), dc::ToJson(r)); e) {
    // The puller is gone: hand its messages back at once instead of
    // leaving them out for a whole ack wait.
    for (const auto& d : *got) {
      if (Error ne = messages_->Ack(d.ack_id, AckKind::kNak); ne) {
        // Its ack wait returns it anyway.
        log_.Warn("a delivery to a caller gone was not handed back",
                  {{"seat", w.seat}, {"err", ne}});
      }
    }
  }
}

}  // namespace truvel::daemon
