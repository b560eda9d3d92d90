// The Supervisor runs every seat of the manifests it is given, each on its
// own, until the shutdown signal fires; then it lets running turns finish
// within the drain time and closes everything in order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "config/manifest.h"
#include "control/live.h"
#include "control/server.h"
#include "supervisor/options.h"

namespace truvel::supervisor {

class seat;

// Also the control server's Backend: attachments and bindings go to the
// running seat they name; "ps" and "reload" to the supervisor itself.
class Supervisor : public control::Backend, public control::LiveBackend {
 public:
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor() override;

  // Runs a seat per manifest until `shutdown` fires and every seat has
  // drained and closed. Failures are logged per seat; it returns success.
  Error Run(const Context& shutdown,
            const std::vector<config::Manifest>& manifests);

  // The running seat named `name`, or the error naming those that run.
  Result<std::shared_ptr<supervisor::seat>> seat(std::string_view name);

  // control::Backend: the named seat's attach and bind.
  Result<control::Attachment> Attach(const std::string& seat,
                                     const std::string& thread,
                                     const std::string& resume) override;
  Result<control::Event> Bind(const std::string& seat,
                              const control::Binding& binding) override;

  // Where a reload reads the manifests again: the valid ones that this
  // runtime runs, and the refused files (which it has logged). Set before
  // Run; without it a reload fails.
  using ManifestSource = std::function<Result<config::Loaded>()>;
  void SetManifestSource(ManifestSource src) { source_ = std::move(src); }

  // control::LiveBackend (ps.cc, reload.cc). A reload starts the seats of
  // new manifests, stops those whose manifest went, restarts those whose
  // manifest changed, and leaves every other seat alone.
  std::vector<control::SeatRow> Ps() override;
  Result<control::ReloadReport> Reload(const Context& ctx) override;

  const Options& options() const { return o_; }
  const Logger& log() const { return *o_.Log; }

 private:
  friend Result<std::unique_ptr<Supervisor>> New(Options o);
  explicit Supervisor(Options o) : o_(std::move(o)) {}

  // Serves the control socket; returns how to stop it.
  std::function<void()> serveControl();
  void seatTask(const Context& shutdown, const Context& wctx,
                const config::Manifest& m);
  // How many seats run a turn now.
  int busySeats();

  // ---- the seat tasks and reloads (reload.cc) ----
  struct slot;
  struct reloadReq;
  // Starts the task of `m`'s seat under shutdown_ and wctx_, with a
  // shutdown and a drain of its own for a reload to stop it by.
  // Fails only when the system refuses the seat's thread.
  Error startSeat(const config::Manifest& m);
  // Serves reload requests on Run's thread until `shutdown`; then answers
  // those left with an error and joins every seat task.
  void serveReloads(const Context& shutdown);
  Result<control::ReloadReport> reloadNow();
  // Remembers why the seat `name` could not be created, for `ps`.
  void noteClosed(const std::string& name, const Error& err);

  ManifestSource source_;
  Context shutdown_, wctx_;  // set by Run before the first seat starts
  // The seat tasks by seat name; touched only by Run's thread.
  std::map<std::string, std::shared_ptr<slot>> slots_;
  Chan<std::shared_ptr<reloadReq>> reloads_{16};

  Options o_;
  std::mutex mu_;  // guards seats_, closed_ and retired_
  std::map<std::string, std::shared_ptr<supervisor::seat>, std::less<>> seats_;
  // Closed seats, kept until the control server has stopped: a client
  // detached by a closing seat may still call into its subscription.
  std::vector<std::shared_ptr<supervisor::seat>> retired_;  // guarded by mu_
  // Why each seat that could not be created stays closed, and since when.
  std::map<std::string, std::pair<std::string, Time>, std::less<>>
      closed_;  // guarded by mu_
};

// A supervisor with `o` completed by its defaults. Error "supervisor:
// Daemon, Launcher and StateDir are required" when one is missing.
Result<std::unique_ptr<Supervisor>> New(Options o);

}  // namespace truvel::supervisor
