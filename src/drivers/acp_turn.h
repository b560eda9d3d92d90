// One turn inside a warm ACP agent: the thread's session (loaded, or a new
// one with the seat's MCP servers and model), the prompt, the answer text
// gathered from the agent's session updates, tool calls as events, and the
// agent's permission requests answered by the seat's policy.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread.h"
#include "config/manifest.h"
#include "drivers/acp_conn.h"
#include "drivers/driver.h"
#include "drivers/shorten.h"
#include "drivers/sinks.h"

namespace truvel::drivers {

class acpAgent;
struct acpModelOption;

// The cause with which a gated permission stops its turn.
extern const Error errGated;

// A name and value pair of an MCP server's environment or headers.
struct acpEnvVariable {
  std::string Name;
  std::string Value;
  bool operator==(const acpEnvVariable&) const = default;
};

// One MCP server as the agent takes it: a stdio server when Type is empty,
// else an http or sse one.
struct acpMCPServer {
  std::string Type;
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  std::vector<acpEnvVariable> Env;
  std::string URL;
  std::vector<acpEnvVariable> Headers;

  bool operator==(const acpMCPServer&) const = default;
  Json ToJson() const;
};

// The manifest's servers in the agent's shape, in the manifest's order,
// each mapping sorted by name.
std::vector<acpMCPServer> acpMCPServers(
    const std::vector<config::MCPServer>& declared);

// The answer text in one session update: the text blocks of an
// agent_message_chunk, in order; empty for anything else.
std::string agentMessageText(std::string_view update);

// The answer sink holds one byte more than an answer may, so the cut
// notices a longer one.
inline constexpr size_t kAnswerSink = kMaxAnswer + 1;

// The longest line that some agents' SDKs read (asyncio's default limit):
// a prompt line beyond it is warned of, once per agent.
inline constexpr size_t kLongPromptLine = 64 * 1024;

class acpTurn {
 public:
  // `a` must outlive the turn; `ctx` is the turn's own signal and `cancel`
  // cancels it. The turn keeps its own copy of `t`: the reading thread may
  // still hold the turn for a moment after Driver::Turn has returned.
  acpTurn(acpAgent* a, Turn t, Context ctx, CancelFunc cancel);
  ~acpTurn();
  acpTurn(const acpTurn&) = delete;
  acpTurn& operator=(const acpTurn&) = delete;

  // The session, the prompt and the answer.
  truvel::Result<drivers::Result> run(const Context& ctx,
                                      const std::string& resumeID);
  truvel::Result<std::string> ensureSession(const Context& ctx,
                                            const std::string& resumeID);
  // A request or notification of the agent, on the reading thread.
  void handle(const rpcIn& msg);
  void toolUpdate(std::string_view update);

  void hear();
  bool heard() const;
  std::string sessionID() const;
  bool isGated() const;
  // The blocked result of a turn whose permission was gated.
  drivers::Result gated() const;
  // Waits for the permission tasks; call after the turn's signal fired.
  void joinAsks();

 private:
  // Sets the manifest's model in `session`: through the model option the
  // agent offered, else session/set_model; an agent with neither is told
  // of once and keeps its own model.
  Error chooseModel(const Context& ctx, const std::string& session,
                    const acpModelOption& offered);
  void permission(const rpcIn& msg);
  struct request;
  void answer(const std::string& id, const std::string& outcome,
              const std::string& option, const request& r,
              const std::string& by);
  void tell(const std::string& outcome, const std::string& option,
            const request& r, const std::string& by);
  void reply(const std::string& id, const std::string& outcome,
             const std::string& option);
  void hold(const std::string& id, const request& r);

  acpAgent* const a_;
  const Turn t_;
  const Context ctx_;
  const CancelFunc cancel_;

  mutable std::mutex mu_;
  std::string session_;                       // guarded by mu_
  bool prompting_ = false;                    // guarded by mu_
  capped text_{kAnswerSink};                  // guarded by mu_
  std::string gate_;                          // guarded by mu_
  bool heard_ = false;                        // guarded by mu_
  std::map<std::string, std::string> tools_;  // guarded by mu_
  std::vector<Thread> asks_;                  // guarded by mu_
  DoneHandle gateTimer_;                      // guarded by mu_
  Context gateCtx_;                           // guarded by mu_
  CancelFunc gateCancel_;                     // guarded by mu_
};

}  // namespace truvel::drivers
