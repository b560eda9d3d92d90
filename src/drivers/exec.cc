/*
 * Runs one worker process per turn and makes a Result of its exit status and output. Turn feeds
 * the raw payload to the process and has parseExecOutput read what it printed; status 75 forces a
 * blocked result, and other errors fail the turn.
 */
#include "drivers/exec.h"

#include "base/json.h"
#include "drivers/exit_error.h"
#include "drivers/shorten.h"

namespace truvel::drivers {

namespace {

std::string answerText(std::string_view s) {
  return CutWithNote(TrimSpace(s), kMaxAnswer);
}

}  // namespace

drivers::Result parseExecOutput(std::string_view out) {
  std::string_view trimmed = TrimSpace(out);
  drivers::Result plain;
  plain.Text = answerText(trimmed);
  if (!trimmed.starts_with("{")) return plain;
  auto j = ParseJson(trimmed);
  if (!j || !j->is_object()) return plain;
  JsonReader r(*j, /*strict=*/true);
  drivers::Result res;
  std::string text;
  r.String("kind", &res.Kind);
  r.String("text", &text);
  r.String("reason", &res.Reason);
  r.String("path", &res.Path);
  r.StringList("artifacts", &res.Artifacts);
  // One unknown key or wrongly typed value makes the whole output plain text, so a half-filled res
  // never gets out.
  if (r.Finish()) return plain;
  if (!res.Kind.empty() && res.Kind != "done" && res.Kind != "blocked") {
    return plain;
  }
  res.Text = answerText(text);
  return res;
}

truvel::Result<drivers::Result> Exec::Turn(const Context& ctx,
                                           drivers::Turn turn) {
  proc::Output o = p_.run(ctx, p_.m.Driver.Args, turn, turn.Raw);
  if (o.Err) {
    // ee is null for errors that are no worker exit, such as a failed start; they pass through
    // unchanged.
    const ExitError* ee = As<ExitError>(o.Err);
    if (!ee || ee->Code != kExitBlocked) return Fail(o.Err);
    drivers::Result res = parseExecOutput(o.Stdout);
    res.Kind = "blocked";
    if (res.Text.empty()) res.Text = answerText(o.Stderr);
    if (res.Reason.empty()) res.Reason = "worker";
    return res;
  }
  drivers::Result res = parseExecOutput(o.Stdout);
  if (res.Kind.empty()) res.Kind = "done";
  return res;
}

}  // namespace truvel::drivers
