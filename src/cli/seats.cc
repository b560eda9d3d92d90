#include "cli/seats.h"

#include <chrono>
#include <set>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/tabwriter.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "config/manifest.h"
#include "daemonclient/client.h"
#include "daemonclient/errors.h"
#include "daemonclient/socket.h"

namespace truvel::cli {
namespace {

// One line of the listing.
struct seatRow {
  std::string Seat;
  std::string File;
  std::string Driver;
  std::string Scope;
  std::string Workspace;
  // Already formatted for output, such as 1m30s; empty when the limit is not above zero.
  std::string TurnTimeout;
  // 0 drops the key from the JSON, while the table prints the number as it is.
  int64_t MaxPerHour = 0;
  std::string CPUQuota;
  std::string MemoryMax;
  std::vector<std::string> AllowSenders;
  // "open" or "closed", or empty when the daemon gave no answer.
  std::string Session;
  // Non-empty marks a refused file; such a row has only its seat, file and error set.
  std::string Error;
};

// Seat and file are written even when empty; other empty fields are left out, so a refused file
// yields just seat, file and error.
Json rowJson(const seatRow& r) {
  Json j = Json::object();
  j["seat"] = r.Seat;
  j["file"] = r.File;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("driver", r.Driver);
  put("scope", r.Scope);
  put("workspace", r.Workspace);
  put("turn_timeout", r.TurnTimeout);
  if (r.MaxPerHour != 0) j["max_turns_per_hour"] = r.MaxPerHour;
  put("cpu_quota", r.CPUQuota);
  put("memory_max", r.MemoryMax);
  if (!r.AllowSenders.empty()) j["allow_senders"] = r.AllowSenders;
  put("session", r.Session);
  put("error", r.Error);
  return j;
}

std::string trimSuffix(std::string s, std::string_view suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap for a string
  // shorter than the suffix.
  if (s.size() >= suffix.size() &&
      s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
    s.resize(s.size() - suffix.size());
  }
  return s;
}

std::string dashIfEmpty(const std::string& s) { return s.empty() ? "-" : s; }

// The seats that the daemon holds a session for, asked within 3 seconds.
Result<std::set<std::string>> openSeats(const Context& ctx,
                                        const std::string& socket) {
  auto [bounded, cancel] = WithTimeout(ctx, std::chrono::seconds(3));
  auto status = daemonclient::New(socket).Status(bounded);
  cancel();
  if (!status) return Fail(status.error());
  std::set<std::string> seats;
  for (const auto& s : status->Sessions) {
    if (!s.Seat.empty()) seats.insert(s.Seat);
  }
  return seats;
}

}  // namespace

Error seatsCmd(const Context& ctx, const std::vector<std::string>& args,
               Env& env) {
  auto fs = newFlags("seats", env);
  std::string dirFlag, socketFlag;
  bool asJson = false;
  fs->StringVar(&dirFlag, "config-dir", "",
                "the seat manifests' directory (default "
                "~/.config/truvel/seats)");
  fs->BoolVar(&asJson, "json", false, "print JSON");
  fs->StringVar(&socketFlag, "socket", "",
                "the truvel daemon's socket (default $TRUVEL_SOCKET, else "
                "$XDG_RUNTIME_DIR/truvel/daemon.sock)");
  if (Error err = parse(*fs, args)) return err;

  auto dir = configDir(dirFlag);
  if (!dir) return dir.error();
  auto loaded = config::LoadDir(*dir);
  if (!loaded) return loaded.error();

  std::string socket =
      socketFlag.empty() ? daemonclient::DefaultSocket() : socketFlag;
  auto open = openSeats(ctx, socket);
  if (!open) {
    // The listing goes on without sessions; an empty column alone would
    // read as "no seat is open".
    Error why = open.error();
    (void)env.Stderr->Write(
        Is(why, daemonclient::ErrDaemonNotRunning)
            ? Sprintf("truvel-runtime: no sessions shown: %v\n", why)
            : Sprintf("truvel-runtime: no sessions shown: the daemon at %s "
                      "did not answer: %v\n",
                      socket, why));
  }

  std::vector<seatRow> rows;
  for (const auto& m : loaded->Manifests) {
    seatRow r{
        .Seat = m.Seat,
        .File = m.File,
        .Driver = m.Driver.Kind,
        .Scope = m.Scope,
        .Workspace = m.Workspace,
        .TurnTimeout = m.Limits.TurnTimeout > Duration::zero()
                           ? FormatDuration(m.Limits.TurnTimeout)
                           : "",
        .MaxPerHour = m.Limits.MaxTurnsPerHour,
        .CPUQuota = m.Limits.CPUQuota,
        .MemoryMax = m.Limits.MemoryMax,
        .AllowSenders = m.AllowSenders,
    };
    if (open) r.Session = open->count(m.Seat) ? "open" : "closed";
    rows.push_back(std::move(r));
  }
  for (const auto& fe : loaded->Errors) {
    rows.push_back(seatRow{
        .Seat = trimSuffix(trimSuffix(Base(fe.File), ".yaml"), ".yml"),
        .File = fe.File,
        // The path is the row's File already: the error is the loader's
        // own text.
        .Error = fe.Err.message(),
    });
  }

  if (asJson) {
    Json list = Json::array();
    for (const auto& r : rows) list.push_back(rowJson(r));
    return env.Stdout->Write(DumpIndent(list, 2) + "\n");
  }
  if (rows.empty()) {
    return env.Stdout->Write(Sprintf("no seat manifests in %s\n", *dir));
  }
  TabWriter tw(env.Stdout.get(), 0, 2, ' ');
  tw.Write(
      "SEAT\tDRIVER\tSCOPE\tSESSION\tTIMEOUT\tTURNS/"
      "H\tCPU\tMEMORY\tWORKSPACE\n");
  for (const auto& r : rows) {
    if (!r.Error.empty()) {
      // The seat comes from a file name here, which may hold anything.
      tw.Write(Sprintf("%s\tINVALID\t-\t-\t-\t-\t-\t-\t%s\n", oneLine(r.Seat),
                       oneLine(r.Error)));
      continue;
    }
    tw.Write(Sprintf("%s\t%s\t%s\t%s\t%s\t%d\t%s\t%s\t%s\n", r.Seat, r.Driver,
                     r.Scope, r.Session, r.TurnTimeout, r.MaxPerHour,
                     dashIfEmpty(r.CPUQuota), dashIfEmpty(r.MemoryMax),
                     oneLine(r.Workspace)));
  }
  return tw.Flush();
}

}  // namespace truvel::cli
