#include "supervisor/supervisor.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/format.h"
#include "supervisor/seat.h"

namespace truvel::supervisor {

Result<std::unique_ptr<Supervisor>> New(Options o) {
  if (!o.Daemon || !o.Launcher || o.StateDir.empty()) {
    return Fail(Error::New(
        "supervisor: Daemon, Launcher and StateDir are required"));
  }
  o.defaults();
  return std::unique_ptr<Supervisor>(new Supervisor(std::move(o)));
}

Supervisor::~Supervisor() = default;

Error Supervisor::Run(const Context& shutdown,
                      const std::vector<config::Manifest>& manifests) {
  // The work signal outlives the shutdown: running turns go on after it,
  // until the drain watcher gives up on them.
  auto [wctx, cancelWork] = WithCancel(WithoutCancel(shutdown));

  std::jthread drain([&, wctx = wctx, cancelWork = cancelWork] {
    if (Select({On(wctx), On(shutdown)}) == 0) return;
    if (Select({On(wctx), After(o_.DrainTimeout)}) == 0) return;
    log().Warn("drain timeout passed: stopping running turns",
               {{"drain_timeout", o_.DrainTimeout}});
    cancelWork(Error::New("shutdown: the drain timeout passed"));
  });

  log().Info("supervisor starting",
             {{"seats", manifests.size()},
              {"launcher", o_.Launcher->Describe()}});
  std::function<void()> stopControl = serveControl();

  shutdown_ = shutdown;
  wctx_ = wctx;
  for (const config::Manifest& m : manifests) startSeat(m);
  serveReloads(shutdown);  // until the shutdown; joins every seat task

  stopControl();
  {
    std::vector<std::shared_ptr<supervisor::seat>> gone;
    {
      std::lock_guard<std::mutex> l(mu_);
      gone.swap(retired_);
    }
  }
  log().Info("supervisor stopped");
  cancelWork(Error::New("the supervisor stopped"));
  return {};
}

void Supervisor::seatTask(const Context& shutdown, const Context& wctx,
                          const config::Manifest& m) {
  auto made = seat::newSeat(this, m);
  if (!made) {
    log().Error("seat stays closed", {{"seat", m.Seat}, {"err", made.error()}});
    noteClosed(m.Seat, made.error());
    return;
  }
  std::shared_ptr<supervisor::seat> st(std::move(*made));
  {
    std::lock_guard<std::mutex> l(mu_);
    seats_[m.Seat] = st;
  }
  st->run(shutdown, wctx);
  {
    std::lock_guard<std::mutex> l(mu_);
    seats_.erase(m.Seat);
  }
  st->close();
  std::lock_guard<std::mutex> l(mu_);
  retired_.push_back(std::move(st));
}

Result<std::shared_ptr<seat>> Supervisor::seat(std::string_view name) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = seats_.find(name);
  if (it != seats_.end()) return it->second;
  std::string names;  // the map keeps them sorted
  for (const auto& [n, _] : seats_) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  return Fail(Errorf("no seat %q runs in this runtime (it runs: %s)", name,
                     names));
}

}  // namespace truvel::supervisor
