/*
 * Runs one turn through runConversation and folds the agent's stream of JSON lines into an answer
 * or a failure. scanCodex makes the one pass over the stream, reading each line with
 * codexEvent::FromJson. After a run without an error parseCodex uses its Result or its failure;
 * after a failed one codexExitError takes the failure alone, to explain the exit.
 */
#include "drivers/codex.h"

#include "base/format.h"
#include "drivers/conversation.h"
#include "drivers/exit_error.h"
#include "drivers/shorten.h"

namespace truvel::drivers {

truvel::Result<codexEvent> codexEvent::FromJson(const Json& j) {
  JsonReader r(j);
  codexEvent e;
  r.String("type", &e.Type);
  // The type's value is compared exactly, so "Turn.Failed" is an unknown event and reads no
  // further keys. A type that is no string leaves this empty, and Finish then fails the event.
  if (e.Type == "thread.started") {
    r.String("thread_id", &e.ThreadID);
  } else if (e.Type == "error") {
    r.String("message", &e.Message);
  } else if (e.Type == "item.completed") {
    const Json* it = nullptr;
    if (r.Object("item", &it)) {
      JsonReader ir(*it);
      item i;
      ir.String("type", &i.Type);
      ir.String("text", &i.Text);
      // A fault inside the item is passed to the outer reader, so the whole event fails and
      // scanCodex counts its line as skipped.
      if (truvel::Error err = ir.Finish()) r.Fail("item", err);
      e.Item = std::move(i);
    }
  } else if (e.Type == "turn.failed") {
    const Json* fe = nullptr;
    // Without an error object Error stays unset, which scanCodex takes as "turn failed". An empty
    // object sets it with an empty message, which counts as no failure.
    if (r.Object("error", &fe)) {
      JsonReader er(*fe);
      error f;
      er.String("message", &f.Message);
      if (truvel::Error err = er.Finish()) r.Fail("error", err);
      e.Error = std::move(f);
    }
  }
  if (truvel::Error err = r.Finish()) return Fail(err);
  return e;
}

std::vector<std::string> codexArgs(const config::Manifest& m,
                                   std::string_view resumeID) {
  std::vector<std::string> args = {"exec"};
  // The manifest's arguments come straight after "exec", ahead of "resume", so they are exec's own
  // options in both forms.
  args.insert(args.end(), m.Driver.Args.begin(), m.Driver.Args.end());
  if (!resumeID.empty()) {
    args.insert(args.end(), {"resume", "--json", std::string(resumeID), "-"});
  } else {
    args.insert(args.end(), {"--json", "-"});
  }
  return args;
}

namespace {

// What the event stream said: the answer's Result, and the failure's text
// when it reports one.
struct codexStream {
  drivers::Result res;
  std::string failure;
};

codexStream scanCodex(std::string_view out, std::string_view resumeID,
                      const Logger& log) {
  codexStream s{.res = {.Kind = "done", .ResumeID = std::string(resumeID)}};
  drivers::Result& res = s.res;
  std::string answer, lastError;
  std::string& failure = s.failure;
  bool completed = false;
  int64_t skipped = 0;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    // A last line without a newline is read too: find gives npos, substr takes all that is left,
    // and `out` becomes empty, which ends the loop.
    std::string_view line = out.substr(0, nl);
    out =
        nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    // A line longer than the whole output may be ends the reading; what
    // came before it counts.
    if (line.size() > kMaxStdout) break;
    if (TrimSpace(line).empty()) continue;
    auto j = ParseJson(line);
    if (!j) {
      skipped++;
      continue;
    }
    auto ev = codexEvent::FromJson(*j);
    if (!ev) {
      skipped++;
      continue;
    }
    if (ev->Type == "thread.started") {
      if (!ev->ThreadID.empty()) res.ResumeID = ev->ThreadID;
    } else if (ev->Type == "item.completed") {
      if (ev->Item && ev->Item->Type == "agent_message")
        answer = ev->Item->Text;
    } else if (ev->Type == "turn.completed") {
      completed = true;
    } else if (ev->Type == "turn.failed") {
      failure = ev->Error ? ev->Error->Message : "turn failed";
    } else if (ev->Type == "error") {
      lastError = ev->Message;
    }
  }
  if (skipped > 0) {
    log.Debug("codex: lines that are not events skipped", {{"lines", skipped}});
  }
  // An "error" event counts when the turn neither completed nor failed with a message. "retrying"
  // followed by turn.completed is thus a success, while "stream lost" with no completion is the
  // failure. A failed turn's message wins even over a completion.
  if (failure.empty() && !completed) failure = lastError;
  res.Text = CutWithNote(TrimSpace(answer), kMaxAnswer);
  return s;
}

std::string failureText(std::string_view failure) {
  return CutWithNote(TrimSpace(failure), kMaxAnswer);
}

}  // namespace

truvel::Result<drivers::Result> parseCodex(std::string_view out,
                                           std::string_view resumeID,
                                           const Logger& log) {
  codexStream s = scanCodex(out, resumeID, log);
  if (!s.failure.empty()) {
    return Fail(Errorf("codex: %s", failureText(s.failure)));
  }
  return std::move(s.res);
}

Error codexExitError(const Error& err, std::string_view out,
                     std::string_view stderrText) {
  const ExitError* x = As<ExitError>(err);
  // Text on standard error wins over the events, so the exit error is kept as it is.
  if (!x || !TrimSpace(stderrText).empty()) return err;
  // The failure does not depend on the resume id, so an empty one will do.
  std::string failure = scanCodex(out, "", Logger()).failure;
  if (TrimSpace(failure).empty()) return err;
  return Error::Wrap(
      Sprintf("codex: exit status %d: %s", x->Code, failureText(failure)), err);
}

const conversationRun kConversation = {
    .args = codexArgs,
    .lost = "no rollout found",
    .warning = "codex: the thread's session is gone: starting a new one"};

truvel::Result<drivers::Result> Codex::Turn(const Context& ctx,
                                            drivers::Turn turn) {
  proc::Output o = runConversation(p_, ctx, turn, kConversation);
  if (o.Err) return Fail(codexExitError(o.Err, o.Stdout, o.Stderr));
  // The turn's id is the starting value: a stream that names no thread keeps it.
  return parseCodex(o.Stdout, turn.ResumeID, p_.log);
}

}  // namespace truvel::drivers
