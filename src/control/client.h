// The client end of the control socket: attach to a seat of the running
// runtime (then read its events with Next, send prompts and permission
// answers) or bind a thread and leave.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "control/protocol.h"

namespace truvel::control {

// Wrapped by every Dial error that means no runtime answers on the socket:
// "truvel-runtime is not running here (start it with `truvel-runtime run`
// or `truvel-runtime service install --now`)".
extern const Error ErrNotRunning;

// How long Attach and Bind wait for their reply unless told otherwise.
inline constexpr Duration kReplyTimeout = std::chrono::seconds(30);

// One connection to the runtime. Sends may come from several threads; Next
// from one thread at a time. Close may be called from any thread and makes
// a waiting Next return.
class Client {
 public:
  explicit Client(UniqueFd fd);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // How long Attach and Bind wait for their reply; call before them.
  void SetReplyTimeout(Duration d) { reply_timeout_ = d; }

  // Joins a seat; returns the "attached" event. An "error" reply becomes an
  // error with exactly the runtime's text; no reply within the reply
  // timeout: "no answer to attach from the runtime within <d> (...)".
  Result<Event> Attach(const std::string& seat, const std::string& thread,
                       const std::string& resume);
  // Binds a thread; returns the "bound" event. The runtime closes the
  // connection after its reply.
  Result<Event> Bind(const std::string& seat, const Binding& binding);
  // Sends a prompt; its reply ("turn.queued" or "error", "re" "prompt")
  // comes through Next.
  Error Prompt(const std::string& text);
  // Sends a permission answer; its reply ("notice" or "error", "re"
  // "permit") comes through Next.
  Error Permit(const std::string& id, const std::string& option);
  // The next event. ErrEOF once the runtime closed the connection;
  // ErrClosed after Close.
  Result<Event> Next();
  // Says goodbye and closes: the send's error, else the close's.
  Error Detach();
  // Closes the connection; later calls return ErrClosed.
  Error Close();
  // Makes a waiting Next or send return ErrClosed at once; the connection
  // closes with Close or the client. Never blocks, so that a context's
  // callback may call it to bound a whole exchange.
  void Abort() { closing_.second(); }
  // Sends `r` and reads one reply line as it came, for the requests whose
  // reply is not an event ("ps", "reload"; live_client.cc).
  Result<std::string> Call(const Request& r);

 private:
  Error send(const Request& r);
  Result<Event> next(Deadline deadline);
  Result<Event> reply(std::string_view op, std::string_view want);

  Duration reply_timeout_ = kReplyTimeout;
  std::pair<Context, CancelFunc> closing_;
  std::mutex read_mu_;   // held by Next; taken by Close before the fd goes
  std::mutex write_mu_;  // serializes sends
  UniqueFd fd_;          // guarded by both mutexes
  LineReader lines_;
  bool closed_ = false;  // guarded by both mutexes
};

// Checks the socket at `path` (CheckSocket) and connects with a 2-second
// timeout under ctx. A missing socket or a failed connection wraps
// ErrNotRunning ("<ErrNotRunning> (<path>: no socket)", "<ErrNotRunning>
// (<connection error>)"); other refusals of CheckSocket come back as they
// are.
Result<std::unique_ptr<Client>> Dial(const Context& ctx, std::string_view path);

}  // namespace truvel::control
