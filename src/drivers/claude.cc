/*
 * Runs one turn through runConversation and turns the finished run into a Result or an error.
 * kConversation gives that run its arguments, the words that mean a lost session and the warning
 * for it. A run with an error goes to claudeExitError, any other to parseClaude; both read
 * standard output through readResult, so the object and the array form work on either path.
 */
#include "drivers/claude.h"

#include "base/format.h"
#include "drivers/conversation.h"
#include "drivers/exit_error.h"
#include "drivers/shorten.h"

namespace truvel::drivers {

truvel::Result<claudeResult> claudeResult::FromJson(const Json& j) {
  JsonReader r(j);
  claudeResult c;
  r.String("type", &c.Type);
  r.String("subtype", &c.Subtype);
  r.Bool("is_error", &c.IsError);
  r.String("result", &c.Result);
  r.String("session_id", &c.SessionID);
  if (Error err = r.Finish()) return Fail(err);
  return c;
}

std::vector<std::string> claudeArgs(const config::Manifest& m,
                                    std::string_view resumeID) {
  std::vector<std::string> args = {"-p", "--output-format", "json"};
  if (!resumeID.empty()) {
    args.emplace_back("--resume");
    args.emplace_back(resumeID);
  }
  args.insert(args.end(), m.Driver.Args.begin(), m.Driver.Args.end());
  return args;
}

namespace {

// Some settings make the agent print every message of the run as one JSON
// array, the result last; the result is the last element of that type.
truvel::Result<const Json*> resultElement(const Json& arr) {
  // Walking backwards lets the last match win: of "first", "last", a user message and the number
  // 7, the last two are passed over and "last" is found. The pointer leads into `arr`, which must
  // outlive it.
  for (auto it = arr.rbegin(); it != arr.rend(); ++it) {
    if (!it->is_object()) continue;
    JsonReader r(*it);
    std::string type;
    if (r.String("type", &type) && r.ok() && type == "result") return &*it;
  }
  return Fail(Error::New("no element of type \"result\" in the array"));
}

Error notResult(const Error& err) {
  return Errorf("claude: output is not its JSON result: %w", err);
}

// The agent's result in its whole standard output, in either form.
truvel::Result<claudeResult> readResult(std::string_view out) {
  auto j = ParseJson(TrimSpace(out));
  if (!j) return Fail(j.error());
  const Json* obj = &*j;
  if (j->is_array()) {
    auto el = resultElement(*j);
    if (!el) return Fail(el.error());
    obj = *el;
  }
  return claudeResult::FromJson(*obj);
}

}  // namespace

truvel::Result<drivers::Result> parseClaude(std::string_view out) {
  auto c = readResult(out);
  if (!c) return Fail(notResult(c.error()));
  std::string text = CutWithNote(TrimSpace(c->Result), kMaxAnswer);
  // An element taken from an array has this type already; the test on the type catches a lone
  // object of another one. The text is cut by now, so a failure's message is bounded as an answer
  // is.
  if (c->IsError || c->Type != "result") {
    return Fail(Errorf("claude: %s %s: %s", c->Type, c->Subtype, text));
  }
  return drivers::Result{
      .Kind = "done", .Text = std::move(text), .ResumeID = c->SessionID};
}

Error claudeExitError(const Error& err, std::string_view out) {
  const ExitError* x = As<ExitError>(err);
  if (!x) return err;
  auto c = readResult(out);
  if (!c) return err;
  std::string_view text = TrimSpace(c->Result);
  // A result without text explains nothing, so the exit error stays, with whatever it says of
  // standard error.
  if (text.empty()) return err;
  return Error::Wrap(Sprintf("claude: exit status %d: %s", x->Code,
                             CutWithNote(text, kMaxAnswer)),
                     err);
}

const conversationRun kConversation = {
    .args = claudeArgs,
    .lost = "No conversation found",
    .warning = "claude: the thread's session is gone: starting a new one"};

truvel::Result<drivers::Result> Claude::Turn(const Context& ctx,
                                             drivers::Turn turn) {
  proc::Output o = runConversation(p_, ctx, turn, kConversation);
  if (o.Err) return Fail(claudeExitError(o.Err, o.Stdout));
  return parseClaude(o.Stdout);
}

}  // namespace truvel::drivers
