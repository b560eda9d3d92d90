/*
 * Builds what a worker needs to start, then runs it. run ties an in-memory reader and two bounded
 * sinks to the Spec made by spec, whose environment comes from processEnv filtered and extended by
 * WorkerEnv. WorkerEnv lists its sources from weakest to strongest, because dedupeEnv lets the
 * later entry of a name win. After the launcher returns, run reads the sinks and uses the stderr
 * tail to classify the error.
 */
#include "drivers/worker.h"

#include <unistd.h>

#include <string_view>
#include <unordered_map>

#include "base/format.h"
#include "drivers/exit_error.h"
#include "drivers/sinks.h"

extern char** environ;

namespace truvel::drivers {

namespace {

std::string_view envName(std::string_view entry) {
  // Without a "=", find returns npos and the whole entry is the name.
  return entry.substr(0, entry.find('='));
}

bool keepInherited(std::string_view name) {
  static constexpr std::string_view kKept[] = {
      "PATH",
      "HOME",
      "USER",
      "LOGNAME",
      "SHELL",
      "LANG",
      "TZ",
      "TMPDIR",
      "TERM",
      "XDG_RUNTIME_DIR",
      "XDG_CONFIG_HOME",
      "XDG_DATA_HOME",
      "XDG_STATE_HOME",
      "XDG_CACHE_HOME",
      "DBUS_SESSION_BUS_ADDRESS",
  };
  // Only LC_ is matched as a prefix; the names above must match in full, so LANG does not let
  // LANGUAGE through.
  if (name.starts_with("LC_")) return true;
  for (auto k : kKept) {
    if (name == k) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> dedupeEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  std::unordered_map<std::string, size_t> at;
  for (const auto& e : env) {
    std::string name(envName(e));
    // emplace leaves a known name's index alone, so {"A=1", "B=2", "A=3"} becomes {"A=3", "B=2"}.
    auto [it, fresh] = at.emplace(name, out.size());
    if (fresh) {
      out.push_back(e);
    } else {
      out[it->second] = e;
    }
  }
  return out;
}

std::vector<std::string> WorkerEnv(const std::vector<std::string>& inherited,
                                   const config::Manifest& m, const Turn& t) {
  std::vector<std::string> env;
  for (const auto& e : inherited) {
    if (keepInherited(envName(e))) env.push_back(e);
  }
  const Session& s = t.Session;
  env.push_back("SPIFFE_ENDPOINT_SOCKET=unix://" + s.Socket);
  env.push_back("TRUVEL_SOCKET=" + s.DaemonSocket);
  env.push_back("TRUVEL_SESSION_ID=" + s.ID);
  env.push_back("TRUVEL_SPIFFE_ID=" + s.SpiffeID);
  env.push_back("TRUVEL_SESSION_SCOPE=" + s.Scope);
  env.push_back("TRUVEL_TENANT=" + s.Tenant);
  env.push_back("TRUVEL_SESSION_SEAT=" + s.Seat);
  env.push_back("TRUVEL_SESSION_ENV=" + s.Env);
  env.push_back("TRUVEL_SEAT_INBOX=" + s.Inbox);
  env.push_back("TRUVEL_MSG_ID=" + t.MsgID);
  env.push_back("TRUVEL_THREAD_ID=" + t.Inbox.ThreadID);
  env.push_back("TRUVEL_ENV_ID=" + t.Inbox.EnvID);
  env.push_back("TRUVEL_THREAD_URL=" + t.Inbox.URL);
  env.push_back(Sprintf("TRUVEL_DELIVERED=%d", t.Delivered));
  // Last, so that the manifest can override inherited and session entries alike.
  for (const auto& [k, v] : m.Env) env.push_back(k + "=" + v);
  return dedupeEnv(env);
}

std::vector<std::string> processEnv() {
  std::vector<std::string> env;
  // environ itself may be null, for example after clearenv.
  for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  return env;
}

platform::Spec proc::spec(const std::vector<std::string>& args, Reader* in,
                          const Turn& t, Writer* out, Writer* err) const {
  platform::Spec s;
  s.Name = t.Name;
  s.Marker = t.Marker;
  s.Path = m.Driver.Command;
  s.Args = args;
  s.Dir = m.Workspace;
  s.Env = WorkerEnv(processEnv(), m, t);
  s.Stdin = in;
  s.Stdout = out;
  s.Stderr = err;
  s.CPUPercent = m.Limits.CPUPercent;
  s.MemoryBytes = m.Limits.MemoryBytes;
  s.Timeout = m.Limits.TurnTimeout;
  return s;
}

proc::Output proc::run(const Context& ctx, const std::vector<std::string>& args,
                       const Turn& t, std::string_view input) const {
  // The Spec points at these locals, so they must outlive the Run call.
  capped out(kMaxStdout);
  tail errTail(kStderrTail);
  StringReader in{std::string(input)};
  platform::Spec s = spec(args, &in, t, &out, &errTail);
  Error err = l->Run(ctx, s, [&t](int pgid) { t.started(pgid, t.Marker); });
  if (out.dropped()) {
    log.Warn("worker stdout over the limit: truncated",
             {{"limit", int64_t(kMaxStdout)}});
  }
  std::string errText = errTail.text();
  // Needs errText before the return below moves it away.
  Error classified = exitError(err, errText);
  return Output{out.bytes(), std::move(errText), std::move(classified)};
}

}  // namespace truvel::drivers
