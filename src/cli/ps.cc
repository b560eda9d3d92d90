// The ps command: what every seat of the running runtime is doing, asked
// through its control socket; once, or redrawn every second.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/format.h"
#include "base/json.h"
#include "base/tabwriter.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "control/live.h"
#include "control/socket.h"

namespace truvel::cli {

namespace {

constexpr Duration kEvery = std::chrono::seconds(1);

// An age in whole seconds, as durations print ("1m5s"); "-" for none.
std::string age(double seconds) {
  if (seconds <= 0) return "0s";
  return FormatDuration(std::chrono::seconds(int64_t(std::floor(seconds))));
}

std::string table(const std::vector<control::SeatRow>& rows) {
  std::string t =
      "SEAT\tSTATE\tTURN\tQUEUED\tTURNS/H\tSESSION\tWARM\tCLIENTS\tLAST "
      "ERROR\n";
  for (const control::SeatRow& r : rows) {
    std::string state = r.State;
    if (r.State == "paused" || (r.State == "busy" && r.Seq != 0)) {
      state += Sprintf(" (seq %d)", r.Seq);
    }
    std::string turn = "-";
    if (!r.Turn.empty()) {
      turn = Sprintf("%s (%s, %s)", r.Turn, r.Source, age(r.TurnAge));
    }
    std::string session = r.Session;
    if (r.Session == "open" || r.Session == "retrying") {
      session += " " + age(r.SessionAge);
    }
    std::string err = "-";
    if (!r.LastError.empty()) {
      err = Sprintf("%s ago: %s", age(r.LastErrorAge), r.LastError);
    }
    std::string warm = r.Driver == "acp" ? Sprintf("%d", r.Warm) : "-";
    t += Sprintf("%s\t%s\t%s\t%d\t%d/%d\t%s\t%s\t%d\t%s\n", oneLine(r.Seat),
                 state, oneLine(turn), r.Queued, r.TurnsHour, r.MaxTurnsPerHour,
                 session, warm, r.Clients, oneLine(err));
  }
  return TabWriter::Format(t);
}

// The rows of the named seats (all when none is named).
Result<std::vector<control::SeatRow>> pick(
    std::vector<control::SeatRow> rows, const std::vector<std::string>& names) {
  if (names.empty()) return rows;
  std::vector<control::SeatRow> out;
  for (const std::string& n : names) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const auto& r) { return r.Seat == n; });
    if (it == rows.end()) {
      std::string all;
      for (const auto& r : rows) all += (all.empty() ? "" : ", ") + r.Seat;
      return Fail(
          Errorf("no seat %q runs in this runtime (it runs: %s)", n, all));
    }
    out.push_back(*it);
  }
  return out;
}

Json rowsJson(const std::vector<control::SeatRow>& rows) {
  Json j = Json::array();
  for (const auto& r : rows) j.push_back(control::ToJson(r));
  return j;
}

}  // namespace

Error psCmd(const Context& ctx, const Args& args, Env& env) {
  auto fs = newFlags("ps", env);
  std::string socket;
  bool asJson = false, watch = false;
  fs->StringVar(&socket, "control-socket", "",
                "the runtime's control socket (default "
                "$XDG_RUNTIME_DIR/truvel/runtime.sock)");
  fs->BoolVar(&asJson, "json", false, "print one JSON document");
  fs->BoolVar(&watch, "watch", false, "redraw every second");
  // Seat names and flags in any order: each name ends a run of flags.
  std::vector<std::string> names;
  for (Args rest = args;;) {
    if (Error e = parse(*fs, rest)) return e;
    const Args& left = fs->Args();
    if (left.empty()) break;
    names.push_back(left[0]);
    rest.assign(left.begin() + 1, left.end());
  }
  if (socket.empty()) socket = control::DefaultSocket();

  auto [sctx, stopSignals] = env.Signals(ctx);
  struct stopper {
    std::function<void()> f;
    ~stopper() { f(); }
  } stopSig{stopSignals};

  auto once = [&]() -> Result<std::vector<control::SeatRow>> {
    auto rows = control::AskPs(sctx, socket);
    if (!rows) return Fail(rows.error());
    return pick(std::move(*rows), names);
  };

  if (!watch) {
    auto rows = once();
    if (!rows) return rows.error();
    if (asJson) return env.Stdout->Write(DumpIndent(rowsJson(*rows)) + "\n");
    return env.Stdout->Write(table(*rows));
  }

  auto* fw = dynamic_cast<FdWriter*>(env.Stdout.get());
  const bool terminal = !asJson && fw && isatty(fw->fd());
  for (;;) {
    auto rows = once();
    if (!rows) {
      if (sctx.Done()) return {};
      return rows.error();
    }
    std::string out;
    if (asJson) {
      out = DumpCompact(rowsJson(*rows)) + "\n";
    } else if (terminal) {
      // Home and clear, then the table: the view stays in one place.
      out = "\x1b[H\x1b[2J" + table(*rows);
    } else {
      out = table(*rows) + "\n";
    }
    if (Error e = env.Stdout->Write(out)) return e;
    if (Sleep(sctx, kEvery)) return {};  // interrupted: a watch ends so
  }
}

}  // namespace truvel::cli
