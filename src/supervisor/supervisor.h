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

#include "base/context.h"
#include "base/error.h"
#include "config/manifest.h"
#include "control/server.h"
#include "supervisor/options.h"

namespace truvel::supervisor {

class seat;

// Also the control server's Backend: attachments and bindings go to the
// running seat they name.
class Supervisor : public control::Backend {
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

  Options o_;
  std::mutex mu_;  // guards seats_
  std::map<std::string, std::shared_ptr<supervisor::seat>, std::less<>> seats_;
  // Closed seats, kept until the control server has stopped: a client
  // detached by a closing seat may still call into its subscription.
  std::vector<std::shared_ptr<supervisor::seat>> retired_;  // guarded by mu_
};

// A supervisor with `o` completed by its defaults. Error "supervisor:
// Daemon, Launcher and StateDir are required" when one is missing.
Result<std::unique_ptr<Supervisor>> New(Options o);

}  // namespace truvel::supervisor
