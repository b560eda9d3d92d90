// The seat tasks of a running supervisor and the reloads that change them.
// Every seat runs under a shutdown and a work signal of its own, children
// of the supervisor's, so that one seat can be stopped the way the
// shutdown stops them all while the others run on. Reloads run one at a
// time on Run's thread; a reload asked for meanwhile waits its turn.
#include <algorithm>
#include <set>
#include <tuple>

#include "base/format.h"
#include "base/thread.h"
#include "supervisor/seat.h"
#include "supervisor/supervisor.h"

namespace truvel::supervisor {

struct Supervisor::slot {
  config::Manifest m;
  std::function<void()> stop;  // stops this seat alone
  Thread task;                 // declared last: joined before m goes
};

struct Supervisor::reloadReq {
  Result<control::ReloadReport> report = control::ReloadReport{};
  Signal done;
};

namespace {

// The parsed manifests compared, field by field; the file's own name and
// time are not part of what a seat runs with.
auto key(const config::MCPServer& s) {
  return std::tie(s.Name, s.Command, s.Args, s.Env, s.Type, s.URL, s.Headers);
}

bool sameServers(const std::vector<config::MCPServer>& a,
                 const std::vector<config::MCPServer>& b) {
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const auto& x, const auto& y) { return key(x) == key(y); });
}

bool sameManifest(const config::Manifest& a, const config::Manifest& b) {
  auto drv = [](const config::Driver& d) {
    return std::tie(d.Kind, d.Command, d.Args, d.Model, d.Permissions,
                    d.IdleTimeout);
  };
  auto lim = [](const config::Limits& l) {
    return std::tie(l.TurnTimeout, l.MaxTurnsPerHour, l.CPUQuota, l.MemoryMax,
                    l.CPUPercent, l.MemoryBytes);
  };
  return std::tie(a.Version, a.Seat, a.Scope, a.Workspace, a.Env,
                  a.AllowSenders, a.AckWait, a.PresenceInterval) ==
             std::tie(b.Version, b.Seat, b.Scope, b.Workspace, b.Env,
                      b.AllowSenders, b.AckWait, b.PresenceInterval) &&
         drv(a.Driver) == drv(b.Driver) &&
         sameServers(a.Driver.MCPServers, b.Driver.MCPServers) &&
         lim(a.Limits) == lim(b.Limits) &&
         a.Sessions.Enabled == b.Sessions.Enabled &&
         a.Sessions.Transcript == b.Sessions.Transcript;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

}  // namespace

void Supervisor::noteClosed(const std::string& name, const Error& err) {
  std::lock_guard<std::mutex> l(mu_);
  closed_[name] = {err.message(), o_.Now->Now()};
}

Error Supervisor::startSeat(const config::Manifest& m) {
  auto sl = std::make_shared<slot>();
  sl->m = m;
  auto [sctx, stopSeat] = WithCancel(shutdown_);
  auto [swork, cancelWork] = WithCancel(wctx_);
  // Fires only when this seat alone is stopped: the supervisor's own drain
  // watcher bounds the turns at shutdown.
  auto [alone, stopAlone] = WithCancel(Context());
  sl->stop = [stopSeat = stopSeat, stopAlone = stopAlone] {
    stopAlone();
    stopSeat(Error::New("reload: the seat's manifest changed or went"));
  };
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_.erase(m.Seat);
  }
  const config::Manifest* mp = &sl->m;
  auto task = StartThread(
      [this, mp, sctx = sctx, swork = swork, cancelWork = cancelWork,
       alone = alone] {
        auto drain = StartThread(
            [this, mp, swork, cancelWork, alone] {
              if (Select({On(swork), On(alone)}) == 0) return;
              if (Select({On(swork), After(o_.DrainTimeout)}) == 0) return;
              log().Warn(
                  "drain timeout passed: stopping running turns",
                  {{"seat", mp->Seat}, {"drain_timeout", o_.DrainTimeout}});
              cancelWork(Error::New("reload: the drain timeout passed"));
            },
            "seat-drain");
        if (!drain) {
          // The seat still stops; only its running turn is not cut short.
          log().Error("seat drain watch not started",
                      {{"seat", mp->Seat}, {"err", drain.error()}});
        }
        seatTask(sctx, swork, *mp);
        cancelWork(Error::New("the seat stopped"));
      },
      "seat");
  Error refused;
  if (!task) {
    refused = task.error();
    noteClosed(m.Seat, refused);
  } else {
    sl->task = std::move(*task);
  }
  slots_[m.Seat] = std::move(sl);
  return refused;
}

Result<control::ReloadReport> Supervisor::Reload(const Context& ctx) {
  if (!source_) {
    return Fail(Error::New("reload: this runtime reads no manifests folder"));
  }
  auto req = std::make_shared<reloadReq>();
  if (Error err = reloads_.Send(ctx, req)) {
    if (Is(err, ErrChanClosed)) {
      return Fail(Error::New("reload: the runtime is stopping"));
    }
    return Fail(err);
  }
  if (Error err = req->done.Wait(ctx)) return Fail(err);
  return req->report;
}

void Supervisor::serveReloads(const Context& shutdown) {
  for (;;) {
    std::optional<std::shared_ptr<reloadReq>> req;
    if (Select({On(shutdown), OnRecv(reloads_, &req)}) == 0 || !req) break;
    (*req)->report = reloadNow();
    (*req)->done.Fire();
  }
  reloads_.Close();
  while (auto req = reloads_.TryRecv()) {
    (*req)->report = Fail(Error::New("reload: the runtime is stopping"));
    (*req)->done.Fire();
  }
  slots_.clear();  // joins every seat task: each ends with the shutdown
}

Result<control::ReloadReport> Supervisor::reloadNow() {
  auto loaded = source_();
  if (!loaded) {
    log().Error("reload failed: the seats run on as they were",
                {{"err", loaded.error()}});
    return Fail(loaded.error());
  }
  control::ReloadReport rep;
  std::vector<std::string> refused;
  for (const config::FileError& fe : loaded->Errors) {
    rep.Refused.push_back({fe.File, fe.Err.message()});
    refused.push_back(fe.File);
  }
  std::map<std::string, const config::Manifest*> want;
  for (const config::Manifest& m : loaded->Manifests) want[m.Seat] = &m;

  std::vector<std::string> going;  // stopped and restarted, in name order
  std::set<std::string> restarting;
  for (const auto& [name, sl] : slots_) {
    auto it = want.find(name);
    if (it == want.end()) {
      rep.Stopped.push_back(name);
      going.push_back(name);
    } else if (!sameManifest(sl->m, *it->second)) {
      rep.Restarted.push_back(name);
      restarting.insert(name);
      going.push_back(name);
    }
  }
  // All stop at once, so that their drains overlap; then each is joined.
  for (const std::string& name : going) slots_[name]->stop();
  for (const std::string& name : going) {
    slots_.erase(name);
    std::lock_guard<std::mutex> l(mu_);
    closed_.erase(name);
  }
  for (const config::Manifest& m : loaded->Manifests) {
    if (slots_.count(m.Seat)) continue;
    if (!restarting.count(m.Seat)) rep.Started.push_back(m.Seat);
    if (Error err = startSeat(m)) {
      // No slot: the next reload tries it again.
      slots_.erase(m.Seat);
      log().Error("seat stays closed", {{"seat", m.Seat}, {"err", err}});
    }
  }
  log().Info("seats reloaded", {{"started", joined(rep.Started)},
                                {"stopped", joined(rep.Stopped)},
                                {"restarted", joined(rep.Restarted)},
                                {"refused", joined(refused)}});
  return rep;
}

}  // namespace truvel::supervisor
