// The real daemon and the real runtime as processes on a scratch folder:
// what the end-to-end tests and the whole-process benchmarks drive. A new
// test needs a few lines:
//
//   testkit::Stack s;
//   s.Seat("alpha", {.command = testkit::Agent("answer.sh")});
//   s.StartDaemon();
//   s.StartRuntime();
//   testkit::Ran r = s.Cli("truvel", {"send", "--wait", "60s", "alpha", "hi"});
//
// Every process it starts gets the folder's own XDG_STATE_HOME and
// XDG_RUNTIME_DIR and TRUVEL_SOCKET naming its daemon. It holds no test
// framework: kit/stack_fixture.h makes it a test fixture.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "control/client.h"
#include "daemonclient/client.h"
#include "kit/process.h"
#include "kit/scratch.h"

namespace truvel::testkit {

// One stored message as the daemon reads its stream back.
struct Stored {
  uint64_t seq = 0;
  std::string subject;
  std::string msg_id;
  std::string data;
  Json json;  // data read as JSON, when it is
};

// The stored messages on `socket`'s stream whose subject matches `filter`,
// after sequence `after`; with `wait`, waiting that long for the first.
// Fails when the daemon does not answer or sends an event it cannot read.
Result<std::vector<Stored>> ReadStream(const std::string& socket,
                                       const std::string& filter,
                                       uint64_t after = 0,
                                       Duration wait = Duration(0));

// A persisted message for the inbox of `seat`, with message id `id`.
daemonclient::PublishRequest InboxRequest(const std::string& seat,
                                          const std::string& id,
                                          std::string data);

// An exec seat's manifest.
struct ExecSeat {
  std::string command;  // the worker program
  std::vector<std::string> args;
  std::string more;  // further top-level lines
  int per_hour = 3600;
  std::string scope = "test";
};

// How the runtime is started.
struct RuntimeFlags {
  bool control = false;  // serve the control socket (ControlSocket())
  bool debug = true;     // --log-level debug
  std::vector<std::string> extra;
};

class Stack {
 public:
  Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  virtual ~Stack();

  // `truvel daemon` on `sock` with its data in the folder, `extra` flags
  // added (--nats URL, --ack-wait 2s); waits until it answers and learns
  // the tenant. Starting again replaces a daemon that has ended.
  Error StartDaemon(const std::vector<std::string>& extra = {});
  // `truvel-runtime run` on the folder's seats.
  void StartRuntime(const RuntimeFlags& flags = {});
  // SIGTERM to the runtime and its exit status (0 when none runs).
  int StopRuntime();

  // Writes seats/<name>.yaml.
  void WriteSeat(const std::string& name, const std::string& yaml);
  // An exec seat working in the folder's ws/.
  void Seat(const std::string& name, const ExecSeat& seat);
  // Writes an executable script into the folder; its path.
  std::string WriteScript(const std::string& name, const std::string& text);

  // Puts a message into a seat's inbox as the user would.
  Error Publish(const std::string& seat, const std::string& id,
                const std::string& text);
  // The stored messages whose subject matches `filter` (none when the
  // daemon does not answer).
  std::vector<Stored> Read(const std::string& filter, uint64_t after = 0,
                           Duration wait = Duration(0)) const;
  // The answers (".done" and ".blocked") stored for `seat`.
  std::vector<Stored> Answers(const std::string& seat) const;
  // The seats with an open session, as the daemon tells them.
  std::set<std::string> OpenSeats() const;
  // The states the journal of `seat` went through for message `id`.
  std::vector<std::string> JournalSteps(const std::string& seat,
                                        const std::string& id) const;

  // A program of this build (or a path) started with the folder's
  // environment and `env`, its output in unnamed files.
  std::unique_ptr<Process> StartCli(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& env = {});
  // The same, run to its end.
  Ran Cli(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {},
          Duration limit = std::chrono::seconds(120));

  // The environment every process of the stack gets.
  std::vector<std::string> Env() const;
  // The runtime's control socket when it serves one.
  std::string ControlSocket() const;
  // A control client attached to `seat` once the seat's session is open
  // (null, with a failure added, when it never is).
  std::unique_ptr<control::Client> AttachOpen(const std::string& seat) const;
  // Every runtime's and every daemon's log so far.
  std::string RuntimeLog() const;
  std::string DaemonLog() const;

  TempDir scratch{"tvk"};  // first made, last gone
  std::string dir, sock, tenant;
  daemonclient::Client client;
  std::unique_ptr<Process> daemon, runtime;
};

}  // namespace truvel::testkit
