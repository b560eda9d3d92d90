/*
 * Runs several clients that publish to one inbox in parallel, noting each id before it is sent and
 * its sequence once answered.
 */
#include "kit/publishers.h"

#include "base/context.h"
#include "kit/stack.h"

namespace truvel::testkit {

Publishers::Publishers(const daemonclient::Client& client,
                       const std::string& seat, int clients)
    : client_(client), seat_(seat) {
  for (int c = 0; c < clients; c++) {
    auto t = StartThread([this, c] {
      for (int n = 0; !stop_; n++) {
        std::string id = "c" + std::to_string(c) + "-" + std::to_string(n);
        {
          std::lock_guard l(mu_);
          // Noted before sending, so a message stored whose answer was lost is still known as
          // tried.
          tried_.insert(id);
        }
        auto r = client_.Publish(Context(),
                                 InboxRequest(seat_, id, "payload of " + id));
        if (!r) return;  // the daemon is gone
        std::lock_guard l(mu_);
        answered_[id] = r->Seq;
        oks_++;
      }
    });
    if (t) threads_.push_back(std::move(*t));
  }
}

void Publishers::Stop() {
  // Set first, or the join would wait on clients that go on publishing.
  stop_ = true;
  threads_.clear();  // joins
}

}  // namespace truvel::testkit
