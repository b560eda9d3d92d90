// truvel send: put a message in a seat's inbox, and optionally wait for the
// seat's answer to it.
#include <unistd.h>

#include "base/format.h"
#include "base/json.h"
#include "config/inbox.h"
#include "config/manifest.h"
#include "daemon/commands.h"
#include "daemon/explain.h"
#include "daemon/names.h"
#include "daemon/printable.h"
#include "daemonclient/client.h"
#include "daemonclient/names.h"

namespace truvel::daemon {

namespace dc = daemonclient;
using dc::Json;

namespace {

// Whether `id` is the SPIFFE ID of `seat` (spiffe://<domain>/seat/<seat>);
// the daemon gives that ID only to what the seat's session publishes.
bool IsSeatID(std::string_view id, std::string_view seat) {
  constexpr std::string_view kScheme = "spiffe://";
  if (!id.starts_with(kScheme)) return false;
  id.remove_prefix(kScheme.size());
  size_t slash = id.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  return id.substr(slash) == "/seat/" + std::string(seat);
}

// The answer to message `id` among `events`: a done or blocked message
// that the seat itself sent (its sender verified by the daemon), whose
// in_reply_to is `id`.
const dc::Event* FindAnswer(const std::vector<dc::Event>& events,
                            const std::string& seat,
                            const std::string& done_subject,
                            const std::string& blocked_subject,
                            const std::string& id, Json* payload) {
  for (const auto& e : events) {
    if (e.Subject != done_subject && e.Subject != blocked_subject) continue;
    if (!e.Sender || !e.Sender->Verified || !IsSeatID(e.Sender->SPIFFEID, seat)) {
      continue;
    }
    auto j = dc::wire::Parse(e.Data);
    if (!j || !j->is_object()) continue;
    if (TextKey(*j, "in_reply_to") != id) continue;
    *payload = std::move(*j);
    return &e;
  }
  return nullptr;
}

}  // namespace

Error RunSend(const CommandEnv& env, const std::vector<std::string>& args) {
  FlagSet fs("truvel send");
  fs.SetOutput(env.err);
  std::string socket, env_name, thread, resume, env_id, url, msg_id;
  Duration wait{};
  bool json = false;
  fs.StringVar(&socket, "socket", DefaultSocketPath(),
               "the daemon's socket `path`");
  fs.StringVar(&env_name, "env", "", "the seat's env (default: the daemon's)");
  fs.StringVar(&thread, "thread", "", "the conversation thread `id`");
  fs.StringVar(&resume, "resume", "", "the agent session `id` to resume");
  fs.StringVar(&env_id, "env-id", "", "the sender's environment `id`");
  fs.StringVar(&url, "url", "", "a `url` for the thread");
  fs.StringVar(&msg_id, "msg-id", "",
               "the message `id` (Nats-Msg-Id; default: a fresh random one)");
  fs.DurationVar(&wait, "wait", Duration(0),
                 "wait this long for the seat's answer and print it");
  fs.BoolVar(&json, "json", false, "print the whole answer as JSON");

  // The seat may come before the flags, as in `truvel send SEAT --wait 5s`,
  // or after some of them.
  std::vector<std::string> rest = args;
  std::string seat;
  if (!rest.empty() && !rest[0].starts_with("-")) {
    seat = rest[0];
    rest.erase(rest.begin());
  }
  if (Error e = ParseFlags(fs, rest); e) return e;
  std::vector<std::string> words = fs.Args();
  if (seat.empty() && !words.empty()) {
    // Flags before the seat, and maybe more after it.
    seat = words[0];
    std::vector<std::string> after(words.begin() + 1, words.end());
    if (Error e = ParseFlags(fs, after); e) return e;
    words = fs.Args();
  }
  if (seat.empty()) return Usage("send: a seat is required");
  if (!config::ValidSeat(seat)) {
    return Usage(
        Sprintf("send: invalid seat %q (want 1 to 32 lower-case "
                "letters, digits and inner dashes)",
                seat));
  }
  std::string text;
  for (size_t i = 0; i < words.size(); i++) {
    if (i) text.push_back(' ');
    text += words[i];
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    return Usage("send: a message text is required");
  }
  if (env_name.find_first_of(".*> \t") != std::string::npos) {
    return Usage(
        Sprintf("send: env %q: want a name without dots, spaces or wildcards",
                env_name));
  }
  if (wait < Duration(0)) {
    return Usage(Sprintf("send: wait %s: want a positive duration",
                         FormatDuration(wait)));
  }

  dc::Client client = dc::New(socket);
  auto st = client.StatusJson(env.ctx);
  if (!st) return Explain(st.error(), socket);
  // Either may be missing from a daemon that is not ours.
  std::string tenant = TextKey(*st, "tenant");
  std::string daemon_env = TextKey(*st, "env");
  if (env_name.empty()) env_name = daemon_env.empty() ? "local" : daemon_env;
  if (msg_id.empty()) msg_id = RandomHex(16);

  config::Inbox payload{.Tenant = tenant,
                        .Env = env_name,
                        .Seat = seat,
                        .EnvID = env_id,
                        .ThreadID = thread,
                        .URL = url,
                        .Text = text,
                        .ResumeID = resume};
  dc::PublishRequest pub;
  pub.Subject = dc::Subject(env_name, seat, "inbox");
  pub.Data = DumpCompact(payload.ToJson());
  pub.Header = {{"Nats-Msg-Id", {msg_id}}};
  pub.Persist = true;
  bool duplicate = false;
  auto published = client.Publish(env.ctx, pub, &duplicate);
  if (!published) {
    Error e = published.error();
    if (dc::Lost(e) && !Is(e, dc::ErrDaemonNotRunning) && !env.ctx.Done()) {
      // The link broke after the request went out: it may be stored.
      return Errorf(
          "send: message %s may or may not be stored: %v; sending it again "
          "with --msg-id %s within 2 minutes is safe (the daemon stores one "
          "message per id)",
          msg_id, Explain(e, socket), msg_id);
    }
    return Explain(e, socket);
  }
  if (Error e = env.out->Write(msg_id + "\n"); e) return e;
  if (duplicate) {
    // Reused ids are stream-wide: it may even be another seat's message.
    (void)env.err->Write(Sprintf(
        "truvel: message id %s was used within the last 2 minutes (stream "
        "seq %d): not stored again\n",
        msg_id, published->Seq));
  }
  if (wait == Duration(0)) return {};

  // An answer is stored after the message it answers (also when this
  // publish was a duplicate: then it names the first one).
  uint64_t after = published->Seq;
  std::string done = dc::Subject(env_name, seat, "done");
  std::string blocked = dc::Subject(env_name, seat, "blocked");
  std::string filter = dc::Subject(env_name, seat, "*");
  // The longest wait the flag takes would overflow the clock's sum.
  SteadyTime until =
      SteadyClock::now() +
      std::min(wait, Duration(std::chrono::hours(24 * 365 * 100)));
  bool terminal = isatty(1) == 1;
  for (;;) {
    Duration left = until - SteadyClock::now();
    if (left <= Duration(0)) break;
    auto got = client.StreamRead(
        env.ctx, dc::StreamReadRequest{.Subject = filter,
                                       .After = after,
                                       .Limit = 1000,
                                       .Wait = left});
    if (!got) {
      if (env.ctx.Done()) return env.ctx.Cause();
      return Errorf("send: message %s was stored; waiting for its answer: %v",
                    msg_id, Explain(got.error(), socket));
    }
    std::vector<dc::Event>& events = *got;
    Json answer;
    if (const dc::Event* e =
            FindAnswer(events, seat, done, blocked, msg_id, &answer)) {
      std::string out;
      if (json) {
        // The answer as it was stored, not as this program would write it.
        out = e->Data;
        while (!out.empty() && out.back() == '\n') out.pop_back();
      } else {
        out = TextKey(answer, "text");  // none: an empty line
      }
      // Raw for a pipe or a file; on a terminal its controls are escaped.
      if (terminal) out = EscapeControls(out, true);
      out.push_back('\n');
      if (Error we = env.out->Write(out); we) return we;
      if (e->Subject == blocked) return Error::Typed(ExitStatus{3}, "");
      return {};
    }
    if (!events.empty()) after = events.back().Seq;
    if (env.ctx.Done()) return env.ctx.Cause();
  }
  return Errorf("seat %q did not answer message %s within %s", seat, msg_id,
                FormatDuration(wait));
}

}  // namespace truvel::daemon
