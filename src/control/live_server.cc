// The server's side of "ps" and "reload": one reply, then the connection
// closes, as a binding's does.
#include "control/live.h"
#include "control/server.h"

namespace truvel::control {

bool Server::serveLive(conn& c, const Request& req, const Context& ctx) {
  if (req.Op != kOpPs && req.Op != kOpReload) return false;
  auto* live = dynamic_cast<LiveBackend*>(backend_);
  if (!live) {
    (void)c.fail("op \"" + req.Op + "\": this runtime does not serve it");
    return true;
  }
  std::string line;
  if (req.Op == kOpPs) {
    line = EncodePs(live->Ps(), clock_->Now());
  } else {
    // The server's closing ends the wait, not the reload itself.
    auto report = live->Reload(ctx);
    if (!report) {
      (void)c.fail(report.error().message());
      return true;
    }
    line = EncodeReloaded(*report, clock_->Now());
  }
  // The only writer of this connection: no other task writes to it.
  (void)WriteAll(c.ctx(), c.fd(), line, SteadyClock::now() + kWriteTimeout);
  return true;
}

}  // namespace truvel::control
