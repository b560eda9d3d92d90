/*
 * Runs one turn against an ACP agent: settles which session to use, sets its model, sends the
 * prompt and turns the outcome into a driver result. While run waits for the answer to its prompt,
 * handle takes the messages the agent sends meanwhile, adding answer text to a buffer and passing
 * chunks and tool calls on as events. The two meet in the turn's own fields under mu_. What has to
 * last from one turn to the next, such as the current session and its model choice, sits in the
 * agent object under that object's mutex. The session must be settled before prompting starts,
 * because handle drops updates until then.
 */
#include "drivers/acp_turn.h"

#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "drivers/acp.h"
#include "drivers/acp_agent.h"

namespace truvel::drivers {

const Error errGated =
    Error::New("the agent asked for a permission the seat gates");

namespace {

// Bounds the titles kept per turn. Once that many ids are held no further title is stored, though
// the tool events still go out.
constexpr size_t kMaxTools = 1024;

Json pairs(const std::vector<acpEnvVariable>& v) {
  Json a = Json::array();
  for (const auto& e : v) {
    Json o = Json::object();
    o["name"] = e.Name;
    o["value"] = e.Value;
    a.push_back(std::move(o));
  }
  return a;
}

std::vector<acpEnvVariable> sortedPairs(
    const std::map<std::string, std::string>& m) {
  // std::map keeps its keys in byte order already.
  std::vector<acpEnvVariable> v;
  v.reserve(m.size());
  for (const auto& [k, val] : m) v.push_back({k, val});
  return v;
}

// One content block's text, if it is a text block; false if it does not
// read.
bool blockText(const Json& b, std::string* out) {
  JsonReader r(b);
  std::string type, text;
  r.String("type", &type);
  r.String("text", &text);
  // A block that does not read leaves out untouched. A block of another type is accepted and adds
  // nothing, so an image between two texts does not spoil them; a block without a type counts as
  // text.
  if (r.Finish()) return false;
  if (type == "text" || type.empty()) *out += text;
  return true;
}

}  // namespace

Json acpMCPServer::ToJson() const {
  Json j = Json::object();
  // An empty Type selects the form for a server started as a command, which carries no "type" key;
  // any other value selects the URL form with headers.
  if (Type.empty()) {
    j["name"] = Name;
    j["command"] = Command;
    Json args = Json::array();
    for (const auto& a : Args) args.push_back(a);
    j["args"] = std::move(args);
    j["env"] = pairs(Env);
  } else {
    j["type"] = Type;
    j["name"] = Name;
    j["url"] = URL;
    j["headers"] = pairs(Headers);
  }
  return j;
}

std::vector<acpMCPServer> acpMCPServers(
    const std::vector<config::MCPServer>& declared) {
  std::vector<acpMCPServer> out;
  out.reserve(declared.size());
  for (const auto& d : declared) {
    acpMCPServer s;
    s.Name = d.Name;
    // The URL decides: if a declaration has both a URL and a command, the command, its arguments
    // and its environment are not sent.
    if (!d.URL.empty()) {
      s.Type = d.Type;
      s.URL = d.URL;
      s.Headers = sortedPairs(d.Headers);
    } else {
      s.Command = d.Command;
      s.Args = d.Args;
      s.Env = sortedPairs(d.Env);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Returns "" for anything that is not readable message text, which handle takes as the sign to try
// the update as a tool call. Content may be one block or an array: texts "a" and "b" with an image
// between them give "ab", while one unreadable block discards the whole message.
std::string agentMessageText(std::string_view update) {
  auto j = ParseJson(update);
  if (!j) return "";
  JsonReader r(*j);
  std::string kind;
  r.String("sessionUpdate", &kind);
  r.Find("content");
  if (r.Finish()) return "";
  if (kind != "agent_message_chunk" && kind != "agentMessageChunk") return "";
  auto raw = RawField(update, "content");
  if (!raw) return "";
  std::string_view content = TrimSpace(*raw);
  auto c = ParseJson(content);
  if (!c) return "";
  std::string text;
  if (content.starts_with("[")) {
    if (!c->is_array()) return "";
    for (const auto& b : *c) {
      if (!blockText(b, &text)) return "";
    }
  } else if (!blockText(*c, &text)) {
    return "";
  }
  return text;
}

acpTurn::acpTurn(acpAgent* a, Turn t, Context ctx, CancelFunc cancel)
    : a_(a),
      t_(std::move(t)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)) {}

acpTurn::~acpTurn() {
  // The ask threads are joined before the timer is taken and before any member is destroyed. The
  // timer is moved out under the lock but reset after it, so a callback that needs mu_ cannot
  // block against this thread.
  joinAsks();
  DoneHandle timer;
  {
    std::lock_guard<std::mutex> l(mu_);
    timer = std::move(gateTimer_);
  }
  timer.Reset();
}

void acpTurn::joinAsks() {
  // Threads are joined without the lock, so one that needs mu_ can finish. More may be added
  // during the joins, hence the loop until the list is found empty.
  for (;;) {
    std::vector<Thread> asks;
    {
      std::lock_guard<std::mutex> l(mu_);
      asks.swap(asks_);
    }
    if (asks.empty()) return;
    for (auto& t : asks) t.Join();
  }
}

// Marks that the agent has answered or sent something during this turn. run and ensureSession call
// it after a reply, handle for each message.
void acpTurn::hear() {
  std::lock_guard<std::mutex> l(mu_);
  heard_ = true;
}

bool acpTurn::heard() const {
  std::lock_guard<std::mutex> l(mu_);
  return heard_;
}

// Empty until ensureSession has settled the session; this is the turn's own copy, apart from the
// one the agent object holds.
std::string acpTurn::sessionID() const {
  std::lock_guard<std::mutex> l(mu_);
  return session_;
}

bool acpTurn::isGated() const {
  std::lock_guard<std::mutex> l(mu_);
  return !gate_.empty();
}

namespace {

Json sessionParams(const std::string& session, const config::Manifest& m) {
  Json p = Json::object();
  // session/load names the session, session/new must not. The workspace and servers go with both.
  if (!session.empty()) p["sessionId"] = session;
  p["cwd"] = m.Workspace;
  Json servers = Json::array();
  for (const auto& s : acpMCPServers(m.Driver.MCPServers)) {
    servers.push_back(s.ToJson());
  }
  p["mcpServers"] = std::move(servers);
  return p;
}

}  // namespace

// Returns the session to prompt in. With "s1" current, a wanted "" or "s1" keeps it without a
// call. A wanted "s2" is loaded; if the agent refuses, the turn goes back to "s1", or starts a new
// session when there is no current one.
truvel::Result<std::string> acpTurn::ensureSession(const Context& ctx,
                                                   const std::string& want) {
  const config::Manifest& m = a_->d->p().m;
  acpConn& c = *a_->c;
  std::string current = a_->sessionID();
  std::string chosen;
  acpModelOption offered;
  bool fresh = false;  // the session's options come from this turn
  if (!current.empty() && (want.empty() || want == current)) {
    chosen = current;
  } else {
    if (!want.empty()) {
      Error e = c.call(ctx, "session/load", sessionParams(want, m),
                       [&](const Json& j) {
                         offered = findModelOption(j);
                         return Error();
                       });
      if (!e) {
        hear();
        t_.emit(Event{.Type = "notice", .Text = "session " + want + " loaded"});
        chosen = want;
        fresh = true;
      } else {
        // Only a refusal by a living agent leads to another session. A cancelled turn or a dead
        // agent ends here, since a further call could not succeed.
        if (ctx.Done()) return Fail(ctx.Cause());
        if (!a_->alive()) return Fail(e);
        hear();
        a_->d->p().log.Warn(
            "acp: the thread's session did not load: starting a new one",
            {{"resume_id", want}, {"err", e}});
        t_.emit(
            Event{.Type = "notice",
                  .Text = Sprintf("session %s did not load (%v)", want, e)});
        chosen = current;
      }
    }
    if (chosen.empty()) {
      std::string id;
      Error e =
          c.call(ctx, "session/new", sessionParams("", m), [&](const Json& j) {
            JsonReader r(j);
            r.String("sessionId", &id);
            if (Error e = r.Finish()) return e;
            offered = findModelOption(j);
            return Error();
          });
      if (e) return Fail(e);
      hear();
      if (id.empty()) return Fail(Error::New("acp session/new: no sessionId"));
      t_.emit(Event{.Type = "notice", .Text = "session " + id + " started"});
      chosen = id;
      fresh = true;
    }
  }
  bool setModel;
  {
    std::lock_guard<std::mutex> l(a_->mu_);
    // A session just loaded or started brings its own model option, even if that is none. For a
    // session kept from before, offered is still empty here and is filled from the stored one on
    // the next line.
    if (fresh || a_->session_ != chosen) a_->modelOption_ = offered;
    offered = a_->modelOption_;
    a_->session_ = chosen;
    // modelOf_ names the session whose model is already settled, so later turns in it skip the
    // call.
    setModel = !m.Driver.Model.empty() && a_->modelOf_ != chosen;
  }
  {
    // Taken after the agent's mutex is released, so the two are never held together here. handle
    // compares incoming session ids with this value.
    std::lock_guard<std::mutex> l(mu_);
    session_ = chosen;
  }
  if (setModel) {
    if (Error e = chooseModel(ctx, chosen, offered)) return Fail(e);
    std::lock_guard<std::mutex> l(a_->mu_);
    // Recorded only after success. If choosing fails, the session itself is already stored, so the
    // next turn keeps it and tries the model again.
    a_->modelOf_ = chosen;
  }
  return chosen;
}

namespace {

bool methodMissing(const Error& e) {
  // -32601 is JSON-RPC's "method not found". An error that is not an rpcError gives null here and
  // so counts as a real failure.
  const rpcError* r = As<rpcError>(e);
  return r && r->Code == -32601;
}

}  // namespace

// Tries the config option, then the older method, and returns no error if neither exists. Only a
// missing method moves on to the next way; any other error, such as a refused model name, is
// returned and fails the turn.
Error acpTurn::chooseModel(const Context& ctx, const std::string& session,
                           const acpModelOption& offered) {
  const std::string& model = a_->d->p().m.Driver.Model;
  acpConn& c = *a_->c;
  // The protocol's way: the session's model option, when it has one.
  if (!offered.ID.empty()) {
    if (offered.Current == model) return {};
    Json p = Json::object();
    p["sessionId"] = session;
    p["configId"] = offered.ID;
    p["value"] = model;
    Error e = c.call(ctx, "session/set_config_option", p);
    if (!e) return {};
    if (!methodMissing(e)) return e;
  }
  // The older method, for agents that still answer it.
  bool tryOld;
  {
    // Remembered for the agent, so later sessions do not repeat a call it is known not to have.
    // The lock is not held across the call itself.
    std::lock_guard<std::mutex> l(a_->mu_);
    tryOld = !a_->noSetModel_;
  }
  if (tryOld) {
    Json p = Json::object();
    p["sessionId"] = session;
    p["modelId"] = model;
    Error e = c.call(ctx, "session/set_model", p);
    if (!e) return {};
    if (!methodMissing(e)) return e;
    std::lock_guard<std::mutex> l(a_->mu_);
    a_->noSetModel_ = true;
  }
  // Neither: the agent runs on its own model rather than failing every
  // turn over a choice it cannot take.
  bool warn;
  {
    std::lock_guard<std::mutex> l(a_->mu_);
    warn = !a_->modelWarned_;
    a_->modelWarned_ = true;
  }
  if (warn) {
    a_->d->p().log.Warn(
        "acp: the agent offers no way to choose a model: it runs on its own",
        {{"model", model}});
  }
  // The log warning comes once per agent, but this notice goes to each turn that gets here.
  t_.emit(Event{.Type = "notice",
                .Text = Sprintf("model %s not set: the agent offers no way "
                                "to choose one",
                                model)});
  return {};
}

truvel::Result<drivers::Result> acpTurn::run(const Context& ctx,
                                             const std::string& resumeID) {
  auto session = ensureSession(ctx, resumeID);
  if (!session) return Fail(session.error());
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set only now because session/load may replay the old conversation as updates, which must not
    // count as this turn's answer. It has to precede the call, since chunks arrive while the call
    // is waiting.
    prompting_ = true;
  }
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = t_.Inbox.Text;
  Json p = Json::object();
  p["sessionId"] = *session;
  p["prompt"] = Json::array({block});
  std::string stop;
  size_t sent = 0;
  Error e = a_->c->call(
      ctx, "session/prompt", p,
      [&](const Json& j) {
        JsonReader r(j);
        r.String("stopReason", &stop);
        return r.Finish();
      },
      &sent);
  if (sent > kLongPromptLine) {
    bool warn;
    {
      std::lock_guard<std::mutex> l(a_->mu_);
      warn = !a_->longLineWarned_;
      a_->longLineWarned_ = true;
    }
    // Said whether or not the agent took it: one that died of it is the
    // case that needs saying.
    if (warn) {
      a_->d->p().log.Warn(
          "acp: a prompt line over 64 KiB: agents whose SDK reads lines of "
          "at most 64 KiB fail on it",
          {{"bytes", int64_t(sent)}, {"limit", int64_t(kLongPromptLine)}});
    }
  }
  // On failure the text gathered so far is not returned; its chunks have already gone out as
  // events.
  if (e) return Fail(e);
  hear();
  std::string text;
  bool dropped;
  {
    // handle writes this buffer under the same lock, so text and dropped are read together as one
    // state.
    std::lock_guard<std::mutex> l(mu_);
    text = text_.bytes();
    dropped = text_.dropped();
  }
  if (dropped) {
    a_->d->p().log.Warn("acp: the agent's answer is over the limit: truncated",
                        {{"limit", int64_t(kMaxAnswer)}});
  }
  drivers::Result r;
  r.Kind = "done";
  r.Text = CutWithNote(TrimSpace(text), kMaxAnswer);
  r.ResumeID = *session;
  if (!stop.empty() && stop != "end_turn") {
    r.Kind = "blocked";
    r.Reason = stop;
    if (r.Text.empty()) r.Text = "the agent stopped the turn: " + stop;
  }
  return r;
}

void acpTurn::handle(const rpcIn& msg) {
  hear();
  if (msg.Method == "session/update") {
    // Missing params are parsed as null, which the object test then drops.
    auto j = ParseJson(msg.Params.empty() ? "null" : msg.Params);
    if (!j || !j->is_object()) return;
    JsonReader r(*j);
    std::string sid;
    r.String("sessionId", &sid);
    r.Find("update");
    if (r.Finish()) return;
    auto update = RawField(msg.Params, "update");
    if (!update || update->empty()) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Drops updates from before the prompt and those naming another session. An update without a
      // session id is taken as this session's.
      if (!prompting_ || (!sid.empty() && sid != session_)) return;
    }
    std::string text = agentMessageText(*update);
    if (!text.empty()) {
      {
        std::lock_guard<std::mutex> l(mu_);
        (void)text_.Write(text);
      }
      // Emitted after the lock is released, so a callback may call methods that take mu_. The
      // chunk goes out even when the buffer had no room for it.
      t_.emit(Event{.Type = "chunk", .Text = text});
      return;
    }
    toolUpdate(*update);
    return;
  }
  if (msg.Method == "session/request_permission") {
    // Without an id there is nothing to reply to, so such a message is ignored.
    if (msg.hasID()) permission(msg);
    return;
  }
  // A request needs a reply or the agent could wait on it forever; an unknown notification is
  // dropped.
  if (msg.hasID()) (void)a_->c->send(methodNotFound(msg).ToJson());
}

void acpTurn::toolUpdate(std::string_view update) {
  // With no listener the parsing would serve nothing: the titles stored here are read only for
  // events.
  if (!t_.Events) return;
  auto j = ParseJson(update);
  if (!j) return;
  JsonReader r(*j);
  std::string kind, id, title, toolKind, status;
  r.String("sessionUpdate", &kind);
  r.String("toolCallId", &id);
  r.String("title", &title);
  r.String("kind", &toolKind);
  r.String("status", &status);
  if (r.Finish()) return;
  if (kind == "tool_call" || kind == "toolCall") {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Kept because the closing update may carry just the id. A call "t1" titled "Read a.txt",
      // then an update for "t1" with "completed" and no title, reports "Read a.txt" as completed.
      if (tools_.size() < kMaxTools) tools_[id] = title;
    }
    t_.emit(Event{.Type = "tool",
                  .Tool = ShortenEllipsis(title, 200),
                  .ToolKind = toolKind,
                  .Status = status});
    return;
  }
  if (kind == "tool_call_update" || kind == "toolCallUpdate") {
    // Progress in between is not reported, so a tool normally gives two events, its start and its
    // end.
    if (status != "completed" && status != "failed") return;
    if (title.empty()) {
      std::lock_guard<std::mutex> l(mu_);
      auto it = tools_.find(id);
      // An id that was never stored leaves the title empty, and the event still goes out.
      if (it != tools_.end()) title = it->second;
    }
    t_.emit(Event{.Type = "tool",
                  .Tool = ShortenEllipsis(title, 200),
                  .ToolKind = toolKind,
                  .Status = status});
  }
}

}  // namespace truvel::drivers
