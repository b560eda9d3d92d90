#include "drivers/acp_agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "base/format.h"
#include "drivers/acp.h"
#include "drivers/acp_turn.h"
#include "drivers/exit_error.h"
#include "drivers/shorten.h"

namespace truvel::drivers {

const Error errTurnOver = Error::New("the turn is over");

namespace {

const Error errAgentClosed = Error::New("the agent was closed");

// Swaps the pipe behind `fd` for one nobody reads: the agent sees the end
// of its input, and a write racing with the close fails with EPIPE instead
// of reaching whatever file might reuse the number.
void closeInput(const UniqueFd& fd) {
  if (!fd) return;
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
  ::close(p[0]);
  ::dup3(p[1], fd.get(), O_CLOEXEC);
  ::close(p[1]);
}

}  // namespace

acpModelOption findModelOption(const Json& result) {
  acpModelOption byID;
  if (!result.is_object()) return byID;
  auto all = result.find("configOptions");
  if (all == result.end() || !all->is_array()) return byID;
  auto text = [](const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>()
                                            : std::string();
  };
  for (const Json& o : *all) {
    if (!o.is_object() || text(o, "type") != "select") continue;
    std::string id = text(o, "id");
    if (id.empty()) id = text(o, "configId");
    if (id.empty()) continue;
    acpModelOption opt{id, text(o, "currentValue")};
    if (text(o, "category") == "model") return opt;
    if (id == "model" && byID.ID.empty()) byID = opt;
  }
  return byID;
}

acpAgent::acpAgent(ACP* d_, std::string thread_, std::string seatSession_,
                   std::string marker_)
    : d(d_),
      thread(std::move(thread_)),
      seatSession(std::move(seatSession_)),
      marker(std::move(marker_)) {}

acpAgent::~acpAgent() { close(Duration::zero()); }

bool acpAgent::alive() const {
  if (exited_.Fired()) return false;
  return c == nullptr || !c->done().Fired();
}

std::string acpAgent::sessionID() const {
  std::lock_guard<std::mutex> l(mu_);
  return session_;
}

void acpAgent::close(Duration grace) {
  std::lock_guard<std::mutex> l(closeMu_);
  if (closed_) return;
  closed_ = true;
  closeInput(inW_);
  if (runner_.Joinable()) {
    if (Select({On(exited_), After(grace)}) != 0) {
      kill_(errTurnOver);
      // Never cancelled: the group was killed, so the exit comes.
      (void)exited_.Wait(Context::Background());
    }
    runner_.Join();
  }
  if (reader_.Joinable()) {
    stopReading_(errAgentClosed);
    // Never cancelled: the reader was told to stop.
    (void)read_.Wait(Context::Background());
    reader_.Join();
  }
  outR_.reset();
}

Error acpAgent::failure(const Error& err) {
  if (c && !c->done().Fired()) return err;
  if (Select({On(exited_), After(d->waits_.dying)}) != 0) {
    kill_(errTurnOver);
    // Never cancelled: the group was killed, so the exit comes.
    (void)exited_.Wait(Context::Background());
  }
  Error run = runErr_;
  if (Is(run, errTurnOver) || Is(run, ErrCanceled)) run = Error();
  std::string tailText = errTail_.text();
  if (Error x = exitError(run, tailText)) return Errorf("%v: %w", err, x);
  std::string_view trimmed = TrimSpace(tailText);
  if (trimmed.empty()) return err;
  return Errorf("%w: %s", err, ShortenEllipsis(trimmed, 500));
}

void acpAgent::cancelPrompt(const std::string& session, bool restore) {
  if (session.empty() || !c) return;
  c->setWriteDeadline(SteadyClock::now() + kCancelWriteDeadline);
  Json params = Json::object();
  params["sessionId"] = session;
  if (Error e = c->send(rpcNotification{"session/cancel", params}.ToJson())) {
    d->p().log.Debug("acp: session/cancel not sent", {{"err", e}});
  }
  if (restore) c->setWriteDeadline(std::nullopt);
}

void acpAgent::handle(const rpcIn& msg) {
  std::shared_ptr<acpTurn> t;
  {
    std::lock_guard<std::mutex> l(mu_);
    t = cur_;
  }
  if (t) {
    t->handle(msg);
    return;
  }
  if (!msg.hasID()) return;
  rpcResponse r;
  if (msg.Method == "session/request_permission") {
    r.ID = msg.ID;
    r.Result = Json::parse(R"({"outcome":{"outcome":"cancelled"}})");
  } else {
    r = methodNotFound(msg);
  }
  (void)c->send(r.ToJson());
}

acpAgent::Outcome acpAgent::turn(const Context& ctx,
                                 const std::string& resumeID, const Turn& t) {
  auto [tctx, tcancel] = WithCancel(ctx);
  auto tr = std::make_shared<acpTurn>(this, t, tctx, tcancel);
  {
    std::lock_guard<std::mutex> l(mu_);
    cur_ = tr;
  }
  // The watcher: a stopped turn asks the agent to end its prompt. It
  // costs a thread only when the signal fires, so a warm turn stays as
  // quick as the exchange itself.
  std::mutex wmu;
  bool ran = false;  // guarded by wmu
  Thread watcher;
  DoneHandle watch = tctx.OnDone([&] {
    {
      std::lock_guard<std::mutex> l(wmu);
      if (ran || Is(tctx.Cause(), errGated)) return;
      auto w =
          StartThread([this, tr] { cancelPrompt(tr->sessionID(), false); });
      if (w) {
        watcher = std::move(*w);
        return;
      }
    }
    // Without a thread of its own the notice goes out here; its write
    // deadline bounds the wait.
    cancelPrompt(tr->sessionID(), false);
  });
  truvel::Result<drivers::Result> res = tr->run(tctx, resumeID);
  {
    std::lock_guard<std::mutex> l(wmu);
    ran = true;
  }
  watch.Reset();  // waits for a callback under way
  watcher.Join();
  bool heard = tr->heard();
  bool gated = tr->isGated();

  Outcome out;
  if (ctx.Done()) {
    close(kQuickGrace);
    out.res = Fail(Errorf("acp: turn stopped: %w", ctx.Cause()));
  } else if (gated) {
    out.res = tr->gated();
    out.keep = res.has_value();
  } else if (!res && !alive()) {
    out.res = Fail(failure(res.error()));
    out.retry = !heard;
  } else {
    out.res = std::move(res);
    out.keep = true;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    cur_.reset();
  }
  tcancel();
  tr->joinAsks();
  return out;
}

}  // namespace truvel::drivers
