#include "supervisor/supervisor.h"

#include <algorithm>
#include <vector>

#include "base/chan.h"
#include "base/format.h"
#include "base/thread.h"
#include "daemonclient/backoff.h"
#include "supervisor/seat.h"

namespace truvel::supervisor {

Result<std::unique_ptr<Supervisor>> New(Options o) {
  if (!o.Daemon || !o.Launcher || o.StateDir.empty()) {
    return Fail(
        Error::New("supervisor: Daemon, Launcher and StateDir are required"));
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

  auto drain = StartThread(
      [&, wctx = wctx, cancelWork = cancelWork] {
        if (Select({On(wctx), On(shutdown)}) == 0) return;
        log().Info("shutting down: running turns may finish",
                   {{"cause", shutdown.Cause()},
                    {"turns", busySeats()},
                    {"drain_timeout", o_.DrainTimeout}});
        if (Select({On(wctx), After(o_.DrainTimeout)}) == 0) return;
        log().Warn("drain timeout passed: stopping running turns",
                   {{"drain_timeout", o_.DrainTimeout}});
        cancelWork(Error::New("shutdown: the drain timeout passed"));
      },
      "drain");
  if (!drain) {
    // Without it a shutdown still ends, once running turns have.
    log().Error(
        "cannot watch the drain timeout: running turns finish at a "
        "shutdown however long they take",
        {{"err", drain.error()}});
  }

  log().Info("supervisor starting", {{"seats", manifests.size()},
                                     {"launcher", o_.Launcher->Describe()}});
  std::function<void()> stopControl = serveControl();

  shutdown_ = shutdown;
  wctx_ = wctx;
  {
    // A seat whose thread the system refuses is tried again after a pause,
    // as a seat that cannot be made is; the others run meanwhile.
    std::vector<const config::Manifest*> waiting;
    for (const config::Manifest& m : manifests) waiting.push_back(&m);
    daemonclient::Backoff bo{.Min = o_.BackoffMin, .Max = o_.BackoffMax};
    while (!waiting.empty()) {
      std::vector<std::pair<const config::Manifest*, Error>> refused;
      for (const config::Manifest* m : waiting) {
        if (Error err = startSeat(*m)) refused.emplace_back(m, err);
      }
      if (refused.empty()) break;
      Duration d = bo.Next();
      waiting.clear();
      for (auto& [m, err] : refused) {
        log().Error("cannot start the seat: retrying",
                    {{"seat", m->Seat}, {"err", err}, {"retry_in", d}});
        waiting.push_back(m);
      }
      if (Sleep(shutdown, d)) break;
    }
  }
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
  // A journal that cannot be opened may come good by itself (room on the
  // disk, the folder writable again, its holder gone): retried as a lost
  // session is. Anything else is the manifest's and stays.
  daemonclient::Backoff bo{.Min = o_.BackoffMin, .Max = o_.BackoffMax};
  bool transient = false;
  auto made = seat::newSeat(this, m, &transient);
  while (!made) {
    noteClosed(m.Seat, made.error());
    if (!transient) {
      log().Error("seat stays closed",
                  {{"seat", m.Seat}, {"err", made.error()}});
      return;
    }
    Duration d = bo.Next();
    log().Error("seat cannot be made yet: retrying",
                {{"seat", m.Seat}, {"err", made.error()}, {"retry_in", d}});
    if (Sleep(shutdown, d)) return;
    made = seat::newSeat(this, m, &transient);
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

int Supervisor::busySeats() {
  std::vector<std::shared_ptr<supervisor::seat>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [_, st] : seats_) all.push_back(st);
  }
  int n = 0;
  for (const auto& st : all) n += st->busy() ? 1 : 0;
  return n;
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
  return Fail(
      Errorf("no seat %q runs in this runtime (it runs: %s)", name, names));
}

}  // namespace truvel::supervisor
