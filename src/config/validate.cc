// The rules of a manifest. Every rule runs and every failure is reported,
// so that one look at `validate` shows a user all that is wrong with a file.
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "config/internal.h"
#include "config/manifest.h"

namespace truvel::config {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The counts and bounds below are inclusive: a value equal to its limit is accepted.
constexpr size_t kMaxEnv = 64;
constexpr size_t kMaxSenders = 32;
constexpr size_t kMaxArgs = 64;
constexpr int64_t kMaxTurnsPerHour = 3600;
// The figure is a percentage of one CPU, so 12800 stands for 128 whole CPUs.
constexpr int64_t kMaxCPUPercent = 12800;
constexpr int64_t kMinMemory = int64_t(32) << 20;
constexpr int64_t kMaxMemory = int64_t(1) << 40;

bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Zero takes the default; anything else must lie within [lo, hi].
void durationRule(std::string_view name, Duration* d, Duration def, Duration lo,
                  Duration hi, std::string_view suffix,
                  std::vector<std::string>* errs) {
  // A zero written out in the manifest cannot be told from a missing one, so both take the
  // default. The default itself is not checked against the bounds.
  if (d->count() == 0) {
    *d = def;
    return;
  }
  // The refused value is left in place; only the message records the failure.
  if (*d < lo || *d > hi) {
    errs->push_back(
        Sprintf("%s %s: between %s and %s%s", name, *d, lo, hi, suffix));
  }
}

// The arguments each driver passes itself; a manifest setting one of them
// would fight the driver over the agent's protocol.
std::vector<std::string_view> reservedArgs(std::string_view kind) {
  if (kind == "claude") {
    return {"-p",       "--print", "--output-format", "--input-format", "-r",
            "--resume", "-c",      "--continue",      "--session-id"};
  }
  if (kind == "codex") return {"--json", "resume", "-", "-C", "--cd"};
  return {};
}

}  // namespace

// Checks the driver section and fills the idle default, for the acp kind alone. For the other
// three kinds a non-zero idle_timeout is an error, so theirs must stay zero.
std::vector<std::string> validateDriver(Manifest& m) {
  std::vector<std::string> errs;
  Driver& d = m.Driver;
  if (d.Kind.empty()) {
    errs.push_back("driver.kind: one of acp, claude, codex, exec");
  } else if (d.Kind == "acp") {
    if (Error e = checkCommand(d.Command)) {
      errs.push_back(Sprintf("driver.command: %v", e));
    }
    if (!d.Model.empty() && !fullMatch(patterns().model, d.Model)) {
      errs.push_back(Sprintf(
          "driver.model %q: letters, digits and . _ : / @ -, at most 128",
          d.Model));
    }
    if (!d.Permissions.empty() && d.Permissions != "auto" &&
        d.Permissions != "deny" && d.Permissions != "gate") {
      errs.push_back(Sprintf("driver.permissions %q: one of auto, deny, gate",
                             d.Permissions));
    }
    durationRule("driver.idle_timeout", &d.IdleTimeout, minutes(10), seconds(1),
                 hours(24), "", &errs);
    for (auto& e : validateMCPServers(d.MCPServers)) {
      errs.push_back(std::move(e));
    }
  } else if (d.Kind == "claude" || d.Kind == "codex" || d.Kind == "exec") {
    if (Error e = checkCommand(d.Command)) {
      errs.push_back(Sprintf("driver.command: %v", e));
    }
    if (!d.Model.empty() || !d.Permissions.empty() || !d.MCPServers.empty() ||
        d.IdleTimeout.count() != 0) {
      errs.push_back(
          "driver: model, permissions, mcp_servers and idle_timeout are the "
          "acp driver's alone");
    }
  } else {
    errs.push_back(
        Sprintf("driver.kind %q: one of acp, claude, codex, exec", d.Kind));
  }
  // The argument checks run for every kind, even an unknown one, for which the reserved list is
  // empty.
  if (d.Args.size() > kMaxArgs) {
    errs.push_back(Sprintf("driver.args: at most %d", kMaxArgs));
  }
  std::vector<std::string_view> reserved = reservedArgs(d.Kind);
  for (const auto& a : d.Args) {
    if (hasNul(a)) errs.push_back(Sprintf("driver.args: a NUL in %q", a));
    for (std::string_view r : reserved) {
      std::string_view av(a);
      // An argument is refused when it equals a reserved one or continues it with "=". --resume=x
      // is caught because the character at index 8 is "=", while --resumed has a "d" there and
      // passes. The size test keeps that index inside the string.
      if (av == r ||
          (av.starts_with(r) && av.size() > r.size() && av[r.size()] == '=')) {
        errs.push_back(Sprintf("driver.args: %q is set by the %s driver itself",
                               a, d.Kind));
      }
    }
  }
  return errs;
}

// Fills the defaults in place and turns the textual CPU and memory limits into numbers.
std::vector<std::string> validateLimits(Limits& l) {
  std::vector<std::string> errs;
  durationRule("limits.turn_timeout", &l.TurnTimeout, minutes(30), seconds(1),
               hours(24), "", &errs);
  // Zero means unset and becomes 20, so the lower bound in the next branch only ever refuses
  // negative numbers.
  if (l.MaxTurnsPerHour == 0) {
    l.MaxTurnsPerHour = 20;
  } else if (l.MaxTurnsPerHour < 1 || l.MaxTurnsPerHour > kMaxTurnsPerHour) {
    errs.push_back(Sprintf("limits.max_turns_per_hour %d: between 1 and %d",
                           l.MaxTurnsPerHour, kMaxTurnsPerHour));
  }
  // Both numbers are derived from the text, so they are cleared first. A limit that is empty or
  // refused then leaves zero, not a number from an earlier run.
  l.CPUPercent = 0;
  l.MemoryBytes = 0;
  if (!l.CPUQuota.empty()) {
    std::string digits;
    // Text that does not match leaves n at zero and so gets the same refusal as 0%. A good value
    // such as 200% ends as 200.
    int64_t n = 0;
    if (RE2::FullMatch(l.CPUQuota, patterns().cpu, &digits)) {
      n = std::stoll(digits);
    }
    if (n < 1 || n > kMaxCPUPercent) {
      errs.push_back(Sprintf(
          "limits.cpu_quota %q: a percentage of one CPU, 1%% to %d%%, such as "
          "200%%",
          l.CPUQuota, kMaxCPUPercent));
    } else {
      l.CPUPercent = n;
    }
  }
  if (!l.MemoryMax.empty()) {
    auto size = ParseSize(l.MemoryMax);
    if (!size) {
      errs.push_back(
          Sprintf("limits.memory_max %q: %v", l.MemoryMax, size.error()));
    } else if (*size < kMinMemory || *size > kMaxMemory) {
      // 16M, for example, parses to 16777216, which is below the floor of 33554432.
      errs.push_back(
          Sprintf("limits.memory_max %q: between 32M and 1T", l.MemoryMax));
    } else {
      l.MemoryBytes = *size;
    }
  }
  return errs;
}

// Checks the manifest and also completes it: defaults, the expanded paths and the parsed senders
// are written into m. This happens as the rules run, so m may be partly changed even when an error
// comes back.
Error validate(Manifest& m) {
  std::vector<std::string> errs;
  auto add = [&](std::vector<std::string> more) {
    for (auto& e : more) errs.push_back(std::move(e));
  };
  const Patterns& re = patterns();

  if (m.Version != 1) {
    errs.push_back(Sprintf("version: want 1, got %d", m.Version));
  }
  if (!ValidSeat(m.Seat)) {
    errs.push_back(Sprintf(
        "seat %q: lower-case letters, digits and inner dashes, 1-32 (a DNS "
        "label and a NATS token)",
        m.Seat));
  }
  if (!fullMatch(re.scope, m.Scope)) {
    errs.push_back(Sprintf(
        "scope %q: a lower-case letter, then 1-30 lower-case letters or dashes "
        "(a seat session needs a scope)",
        m.Scope));
  }
  add(validateDriver(m));

  // Each step needs the one before it, so only the first failure is reported. The expanded path
  // replaces the written one only once it is known to be a directory.
  if (auto ws = ExpandPath(m.Workspace); !ws) {
    errs.push_back(Sprintf("workspace: %v", ws.error()));
  } else if (auto st = Stat(*ws); !st) {
    errs.push_back(Sprintf("workspace: %v", st.error()));
  } else if (!st->IsDir()) {
    errs.push_back(Sprintf("workspace %s: not a directory", *ws));
  } else {
    m.Workspace = *ws;
  }

  if (m.Env.size() > kMaxEnv) {
    errs.push_back(Sprintf("env: at most %d variables", kMaxEnv));
  }
  for (const auto& [name, value] : m.Env) {
    // A variable gets one message at most, from the first rule it breaks, and the value is looked
    // at only when the name is acceptable.
    if (!fullMatch(re.env_name, name)) {
      errs.push_back(Sprintf("env %q: not a variable name", name));
    } else if (name.starts_with("TRUVEL_") || name.starts_with("SPIFFE_")) {
      errs.push_back(
          Sprintf("env %q: TRUVEL_* and SPIFFE_* are the runtime's own", name));
    } else if (hasNul(value)) {
      errs.push_back(Sprintf("env %q: a NUL in the value", name));
    }
  }

  if (m.AllowSenders.size() > kMaxSenders) {
    errs.push_back(Sprintf("allow_senders: at most %d", kMaxSenders));
  }
  // Clearing the list first lets validate run twice on one manifest without doubling its patterns.
  m.senders.clear();
  std::set<std::string> accepted;
  // A long list of bad entries says the first few, then how many more:
  // one file must not make an error of megabytes.
  constexpr size_t kShownSenderErrors = 5;
  size_t sender_errors = 0;
  auto senderError = [&](std::string msg) {
    // The count goes up even when the message is dropped, since the closing line is worked out
    // from it: eight bad entries give five messages and "and 3 more".
    if (++sender_errors <= kShownSenderErrors) errs.push_back(std::move(msg));
  };
  // A list over the limit is still read to its end, which is why the cap on messages matters here.
  for (const auto& entry : m.AllowSenders) {
    auto p = parsePattern(entry);
    if (!p) {
      // A bad entry never enters accepted, so its repeats are reported as bad and not as listed
      // twice. Duplicates are found by comparing the text as written.
      senderError(Sprintf("allow_senders %q: %v", entry, p.error()));
    } else if (accepted.count(entry)) {
      senderError(Sprintf("allow_senders %q: listed twice", entry));
    } else {
      accepted.insert(entry);
      m.senders.push_back(std::move(*p));
    }
  }
  if (sender_errors > kShownSenderErrors) {
    errs.push_back(Sprintf("allow_senders: and %d more",
                           int64_t(sender_errors - kShownSenderErrors)));
  }

  add(validateLimits(m.Limits));
  // The default and the upper bound are both five minutes, so a manifest can only shorten this
  // wait, down to 15 seconds.
  durationRule("ack_wait", &m.AckWait, minutes(5), seconds(15), minutes(5),
               " (the seat consumer's own AckWait)", &errs);
  durationRule("presence_interval", &m.PresenceInterval, minutes(1),
               seconds(10), minutes(10), "", &errs);

  // An empty transcript is allowed and stays empty; ExpandPath would refuse it. Unlike the
  // workspace, the path is not looked up on disk.
  if (!m.Sessions.Transcript.empty()) {
    if (auto t = ExpandPath(m.Sessions.Transcript); !t) {
      errs.push_back(Sprintf("sessions.transcript: %v", t.error()));
    } else {
      m.Sessions.Transcript = *t;
    }
  }

  if (errs.empty()) return {};
  std::string msg;
  for (const auto& e : errs) {
    // The newline goes before each message but the first, so the text has one failure per line and
    // no newline at its end.
    if (!msg.empty()) msg += '\n';
    msg += e;
  }
  return Error::New(msg);
}

}  // namespace truvel::config
