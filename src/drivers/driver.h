// A driver runs one turn of a seat's agent: the seat hands it a
// cancellation signal and a Turn and gets back a Result or an error. This
// header holds the records that cross that boundary and the choice of a
// driver from the manifest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "config/manifest.h"
#include "drivers/inbox.h"
#include "platform/launcher.h"

namespace truvel::drivers {

// The seat-session facts that a turn carries.
struct Session {
  std::string ID;
  std::string SpiffeID;
  std::string Socket;  // the session's workload socket
  std::string Scope;
  std::string Tenant;
  std::string Seat;
  std::string Env;
  std::string Inbox;
  std::string DaemonSocket;  // the daemon socket the runtime itself uses
};

// A progress report of a turn. Only the acp driver sends them.
struct Event {
  std::string Type;      // "notice", "chunk", "tool" or "permission"
  std::string Text;      // left out when empty, as are all below
  std::string Tool;      // "tool"
  std::string ToolKind;  // "tool_kind"
  std::string Status;
  std::string Input;
  std::string Outcome;

  bool operator==(const Event&) const = default;
  Json ToJson() const;
};

struct PermissionOption {
  std::string ID;    // "id"
  std::string Name;  // "name", left out when empty
  std::string Kind;  // "kind", left out when empty

  bool operator==(const PermissionOption&) const = default;
  Json ToJson() const;
};

// A permission request put to people.
struct Permission {
  std::string Tool;                       // "tool"
  std::string ToolKind;                   // "tool_kind", left out when empty
  std::string Input;                      // "input", left out when empty
  std::vector<PermissionOption> Options;  // "options"

  bool operator==(const Permission&) const = default;
  Json ToJson() const;
};

// One turn, handed to Driver::Turn by value. The callbacks are optional;
// the acp driver may call them from its own threads, so the seat's must be
// safe to call from any thread, also while another of them runs.
struct Turn {
  drivers::Session Session;
  std::string MsgID;
  uint64_t Seq = 0;        // 0 for a prompt typed by an attached client
  uint64_t Delivered = 0;  // likewise
  drivers::Inbox Inbox;
  std::string Raw;       // the payload as it arrived
  std::string ResumeID;  // the agent-side conversation to continue
  std::string Name;      // the launcher's name for the worker's group
  std::string Marker;    // the launcher's marker for the worker's group

  // Told each time a process group starts serving the turn.
  std::function<void(int pgid, const std::string& marker)> Started;
  std::function<void(const Event&)> Events;
  // Answers with the chosen option's id and true, or false when nobody
  // answered.
  std::function<std::pair<std::string, bool>(const Context&, const Permission&)>
      Permit;

  void emit(const Event& e) const {
    if (Events) Events(e);
  }
  void started(int pgid, const std::string& marker) const {
    if (Started) Started(pgid, marker);
  }
};

// What a turn produced.
struct Result {
  std::string Kind;      // "done" or "blocked"; anything but "blocked" is done
  std::string Text;      // trimmed, at most 65,536 bytes before the note
  std::string Reason;    // why it is blocked
  std::string ResumeID;  // the conversation the thread's next turn continues
  std::string Path;      // reported by an exec worker
  std::vector<std::string> Artifacts;  // reported by an exec worker

  bool operator==(const Result&) const = default;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // "exec", "claude", "codex" or "acp".
  virtual std::string Kind() const = 0;
  // Runs the turn to its end. On an error the Result is not there.
  virtual truvel::Result<drivers::Result> Turn(const Context& ctx,
                                               drivers::Turn turn) = 0;
};

// Offered by drivers that keep processes between turns; the seat calls it
// when it closes.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void Close() = 0;
};

// Offered by drivers that keep agents warm between turns: how many they
// hold now.
class WarmPool {
 public:
  virtual ~WarmPool() = default;
  virtual int64_t Warm() const = 0;
};

// The driver for the manifest's driver.kind. Unknown kinds: "driver %q:
// unknown".
truvel::Result<std::shared_ptr<Driver>> New(
    const config::Manifest& m, std::shared_ptr<platform::Launcher> l,
    Logger log);

}  // namespace truvel::drivers
