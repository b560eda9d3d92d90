// How an acp seat answers its agent's permission requests: "auto" allows,
// "deny" rejects, "gate" asks the people attached to the seat and, when
// nobody answers, rejects the request and hands the turn back blocked.
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "drivers/acp.h"
#include "drivers/acp_agent.h"
#include "drivers/acp_turn.h"

namespace truvel::drivers {

namespace {

// Bounds the tool input shown to people, in the event and in the blocked text alike; the agent's
// own text has no limit here.
constexpr size_t kMaxInput = 2048;
constexpr size_t kMaxTool = 200;

struct option {
  std::string id, name, kind;
};

}  // namespace

// A "session/request_permission" as far as it reads, with its derived
// values.
struct acpTurn::request {
  std::vector<option> options;  // those with an id, in order
  std::string tool;             // the title, or the tool call id without one
  std::string kind;
  std::string input;  // rawInput's JSON text; empty for none or null

  // Reads leniently: no reader is finished for its error, so a missing or mistyped field stays
  // empty and the rest is still used. Params that are not an object give an empty request, which
  // is then answered as cancelled.
  static request parse(const std::string& params) {
    request r;
    auto j = ParseJson(params.empty() ? "null" : params);
    if (!j || !j->is_object()) return r;
    JsonReader top(*j);
    const Json* call = nullptr;
    const Json* opts = nullptr;
    top.Object("toolCall", &call);
    JsonReader(*j).Array("options", &opts);
    std::string title, id;
    if (call) {
      JsonReader c(*call);
      c.String("toolCallId", &id);
      JsonReader(*call).String("title", &title);
      JsonReader(*call).String("kind", &r.kind);
      // The input is cut from the original params text, not written out again from the parsed
      // value.
      auto callText = RawField(params, "toolCall");
      auto raw = callText ? RawField(*callText, "rawInput") : callText;
      if (raw) {
        std::string_view in = TrimSpace(*raw);
        if (in != "null") r.input = std::string(in);
      }
    }
    r.tool = title.empty() ? id : title;
    if (opts) {
      for (const auto& o : *opts) {
        if (!o.is_object()) continue;
        option op;
        JsonReader(o).String("optionId", &op.id);
        JsonReader(o).String("name", &op.name);
        JsonReader(o).String("kind", &op.kind);
        // A reply names its option by id, so one without an id could not be chosen.
        if (!op.id.empty()) r.options.push_back(std::move(op));
      }
    }
    return r;
  }

  // The id of the first option of one of `kinds`, tried in order.
  std::string first(std::initializer_list<std::string_view> kinds) const {
    // The order of `kinds` outranks the agent's order: for allow_once then allow_always, an offer
    // of aa (allow_always) followed by ao (allow_once) gives ao.
    for (auto k : kinds) {
      for (const auto& o : options) {
        if (o.kind == k) return o.id;
      }
    }
    // Empty can stand for "none" because parse drops options with an empty id.
    return "";
  }

  bool offers(const std::string& id) const {
    for (const auto& o : options) {
      if (o.id == id) return true;
    }
    return false;
  }
};

void acpTurn::permission(const rpcIn& msg) {
  request r = request::parse(msg.Params);
  std::string policy = a_->d->p().m.Driver.Permissions;
  if (policy.empty()) policy = "auto";
  if (policy == "gate") {
    if (!t_.Permit) {
      hold(msg.ID, r);
      return;
    }
    Permission p;
    p.Tool = r.tool;
    p.ToolKind = r.kind;
    p.Input = ShortenEllipsis(r.input, kMaxInput);
    for (const auto& o : r.options) p.Options.push_back({o.id, o.name, o.kind});
    // The wait for people must not hold up the reading of the agent.
    auto ask = StartThread([this, id = msg.ID, r, p = std::move(p)] {
      auto [chosen, answered] = t_.Permit(ctx_, p);
      if (answered && !chosen.empty() && r.offers(chosen)) {
        answer(id, "selected", chosen, r, "person");
      } else {
        hold(id, r);
      }
    });
    if (!ask) {
      // Nobody can be asked without a thread to wait on: held, as when
      // nobody answers.
      a_->d->p().log.Error("acp: no thread to ask people: holding the request",
                           {{"tool", r.tool}, {"err", ask.error()}});
      hold(msg.ID, r);
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    asks_.push_back(std::move(*ask));
    return;
  }
  std::string chosen;
  std::string by = policy;
  if (policy == "auto") {
    chosen = r.first({"allow_once", "allow_always"});
    if (chosen.empty()) {
      for (const auto& o : r.options) {
        if (!o.kind.starts_with("reject")) {
          chosen = o.id;
          break;
        }
      }
    }
  } else {
    chosen = r.first({"reject_once", "reject_always"});
  }
  answer(msg.ID, chosen.empty() ? "cancelled" : "selected", chosen, r, by);
}

void acpTurn::answer(const std::string& id, const std::string& outcome,
                     const std::string& option, const request& r,
                     const std::string& by) {
  // The event goes out before the reply, ahead of whatever the agent does next.
  tell(outcome, option, r, by);
  reply(id, outcome, option);
}

void acpTurn::tell(const std::string& outcome, const std::string& option,
                   const request& r, const std::string& by) {
  a_->d->p().log.Info("acp: permission asked", {{"tool", r.tool},
                                                {"kind", r.kind},
                                                {"by", by},
                                                {"outcome", outcome},
                                                {"option", option}});
  std::string told = outcome;
  // For example "selected" with option "ao" from a person becomes "selected ao (person)".
  if (!option.empty()) told += " " + option;
  told += " (" + by + ")";
  t_.emit(Event{.Type = "permission",
                .Tool = ShortenEllipsis(r.tool, kMaxTool),
                .ToolKind = r.kind,
                .Input = ShortenEllipsis(r.input, kMaxInput),
                .Outcome = told});
}

void acpTurn::reply(const std::string& id, const std::string& outcome,
                    const std::string& option) {
  // The outcome is nested: {"outcome":{"outcome":"selected","optionId":"ro"}}, with optionId left
  // out when nothing was chosen.
  Json o = Json::object();
  o["outcome"] = outcome;
  if (!option.empty()) o["optionId"] = option;
  Json result = Json::object();
  result["outcome"] = std::move(o);
  rpcResponse resp;
  resp.ID = id;
  resp.Result = std::move(result);
  if (Error e = a_->c->send(resp.ToJson())) {
    a_->d->p().log.Warn("acp: the permission answer was not sent",
                        {{"err", e}});
  }
}

// Rejects the request and, if it is the first one held in this turn, also cancels the prompt and
// starts the grace period. Later ones get just their event and reply.
void acpTurn::hold(const std::string& id, const request& r) {
  std::string rejection = r.first({"reject_once", "reject_always"});
  std::string text =
      "The agent asked for permission to run a tool, and this seat gates "
      "that (driver.permissions: gate).\n\nTool: " +
      r.tool;
  if (!r.kind.empty()) text += " (" + r.kind + ")";
  if (!r.input.empty())
    text += "\nInput: " + ShortenEllipsis(r.input, kMaxInput);
  bool first;
  std::string session;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The text is never empty, so an empty gate_ means nothing was held yet. Test and set share
    // one lock, so two requests held at once cannot both be first.
    first = gate_.empty();
    if (first) gate_ = text;
    session = session_;
  }
  std::string outcome = rejection.empty() ? "cancelled" : "selected";
  tell(outcome, rejection, r, "gate");
  // The cancel precedes the rejection, so the agent is told to stop before it can go on from the
  // refusal.
  if (first) a_->cancelPrompt(session, true);
  reply(id, outcome, rejection);
  if (!first) return;
  // The agent has a moment to end its prompt by itself; then the turn's
  // own signal ends the wait.
  auto [timer, stop] = WithTimeout(Context::Background(), a_->d->waits_.gate);
  DoneHandle h = timer.OnDone([cancel = cancel_] { cancel(errGated); });
  std::lock_guard<std::mutex> l(mu_);
  // Kept in the turn because the timer and its callback have to outlast this call.
  gateCtx_ = timer;
  gateCancel_ = stop;
  gateTimer_ = std::move(h);
}

drivers::Result acpTurn::gated() const {
  std::lock_guard<std::mutex> l(mu_);
  std::string text = gate_;
  std::string answer = text_.bytes();
  // A view into the local copy, which must stay alive until the text is appended.
  std::string_view so = TrimSpace(answer);
  if (!so.empty()) {
    text += "\n\nThe agent's answer so far:\n";
    text += so;
  }
  drivers::Result r;
  r.Kind = "blocked";
  r.Reason = "permission";
  // Cut last, so the limit covers the gate's text and the agent's answer together.
  r.Text = CutWithNote(TrimSpace(text), kMaxAnswer);
  r.ResumeID = session_;
  return r;
}

}  // namespace truvel::drivers
