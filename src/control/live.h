// Two requests about the runtime as a whole, each the only line of its
// connection: "ps" asks what every seat is doing, "reload" has the runtime
// read its manifests folder again. Each gets one reply line ("ps" or
// "reloaded") or a fatal "error" event, and the connection closes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace truvel::control {

inline constexpr std::string_view kOpPs = "ps";
inline constexpr std::string_view kOpReload = "reload";
inline constexpr std::string_view kPsReply = "ps";
inline constexpr std::string_view kReloaded = "reloaded";

// What one seat is doing. Ages are in seconds, as of the reply's time.
// Every key is written, in this order.
struct SeatRow {
  std::string Seat;
  std::string Driver;
  std::string State;   // idle, busy, paused, offline, or closed
  uint64_t Seq = 0;    // the message a busy or paused state is about
  std::string Reason;  // why a closed seat could not be created
  std::string Turn;    // the running turn's id, empty when none
  std::string Source;  // "inbox" or "local"
  double TurnAge = 0;
  int64_t Queued = 0;
  int64_t TurnsHour = 0;  // turns in the last hour ("turns_hour")
  int64_t MaxTurnsPerHour = 0;
  std::string Session;    // "open", "opening", "retrying" or "closed"
  double SessionAge = 0;  // how long it has been open, or retrying
  int64_t Warm = 0;       // warm agents (acp)
  int64_t Clients = 0;    // attached clients
  std::string LastError;
  double LastErrorAge = 0;
};

struct RefusedFile {
  std::string File;
  std::string Error;
};

// What a reload changed, by seat name.
struct ReloadReport {
  std::vector<std::string> Started, Stopped, Restarted;
  std::vector<RefusedFile> Refused;
};

Json ToJson(const SeatRow& r);
Error FromJson(const Json& j, SeatRow& out);
Json ToJson(const ReloadReport& r);
Error FromJson(const Json& j, ReloadReport& out);

// The reply lines: {"type":"ps","time":...,"seats":[...]} and
// {"type":"reloaded","time":...,"started":[...],...}.
std::string EncodePs(const std::vector<SeatRow>& rows, Time at);
std::string EncodeReloaded(const ReloadReport& r, Time at);

// What the server asks of a backend that serves these requests.
class LiveBackend {
 public:
  virtual ~LiveBackend() = default;
  // One row per seat of the runtime, sorted by name.
  virtual std::vector<SeatRow> Ps() = 0;
  // Brings the running seats in line with the manifests folder; waits for
  // a reload already running, and for ctx.
  virtual Result<ReloadReport> Reload(const Context& ctx) = 0;
};

// Asks the runtime on `path` (Dial's errors, so ErrNotRunning when none
// answers); an "error" reply becomes an error with the runtime's text.
Result<std::vector<SeatRow>> AskPs(const Context& ctx, std::string_view path);
Result<ReloadReport> AskReload(const Context& ctx, std::string_view path);

}  // namespace truvel::control
