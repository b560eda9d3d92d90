// The supervisor's side of the control socket: serving it, and finding the
// seat that an attachment or a binding names.
#include <chrono>
#include <memory>

#include "base/chan.h"
#include "base/thread.h"
#include "control/socket.h"
#include "supervisor/seat.h"
#include "supervisor/supervisor.h"

namespace truvel::supervisor {

namespace {
constexpr Duration kControlGrace = std::chrono::seconds(2);
}  // namespace

// Hands back the function that ends serving. It can be called whatever happened here: with no
// path, or after a failure that is only logged, it does nothing.
std::function<void()> Supervisor::serveControl() {
  const std::string& path = o_.ControlSocket;
  if (path.empty()) return [] {};
  auto listened = control::Listen(path);
  if (!listened) {
    // The seats do not need it: only attach and import go without.
    log().Error(
        "control socket not served: `truvel-runtime attach` cannot reach this "
        "runtime",
        {{"path", path}, {"err", listened.error()}});
    return [] {};
  }
  // Shared because the serving task and the returned function both hold it; std::function also
  // needs captures it can copy.
  std::shared_ptr<control::Listener> lis = std::move(*listened);
  auto srv = std::make_shared<control::Server>(this, log(), o_.Now);
  auto started = StartThread([this, srv, lis] {
    if (Error err = srv->Serve(*lis)) {
      log().Error("control socket failed", {{"err", err}});
    }
  });
  if (!started) {
    lis->Close();
    log().Error(
        "control socket not served: `truvel-runtime attach` cannot reach this "
        "runtime",
        {{"path", path}, {"err", started.error()}});
    return [] {};
  }
  auto task = std::make_shared<Thread>(std::move(*started));
  log().Info("control socket", {{"path", path}});
  // Join waits until Serve has returned, so the listener is closed ahead of it. The task logs
  // through this supervisor, which therefore has to outlive it.
  return [srv, lis, task] {
    lis->Close();
    task->Join();
    srv->Shutdown(kControlGrace);
  };
}

Result<control::Attachment> Supervisor::Attach(const std::string& name,
                                               const std::string& thread,
                                               const std::string& resume) {
  auto st = seat(name);
  if (!st) return Fail(st.error());
  // An empty thread passes through here and becomes "local" in the seat.
  return (*st)->attach(thread, resume);
}

Result<control::Event> Supervisor::Bind(const std::string& name,
                                        const control::Binding& binding) {
  auto st = seat(name);
  if (!st) return Fail(st.error());
  // Unlike attach, bind puts no default in place of an empty thread: it goes to the thread id
  // check as it is.
  return (*st)->bind(binding);
}

}  // namespace truvel::supervisor
