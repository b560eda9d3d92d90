// truvel send: put a message in a seat's inbox, and optionally wait for the
// seat's answer to it.
#include <unistd.h>

#include "base/format.h"
#include "base/json.h"
#include "config/inbox.h"
#include "config/manifest.h"
#include "daemon/answers.h"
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

// The answer as one JSON object: the message's id and stream sequence, the
// answer's kind, then the answer's own fields as the seat wrote them.
std::string AnswerJson(const std::string& id, uint64_t seq, const Answer& a) {
  Json j = Json::object();
  j["id"] = id;
  j["seq"] = seq;
  j["kind"] = a.kind;
  for (const auto& [k, v] : a.data.items()) {
    if (!j.contains(k)) j[k] = v;
  }
  return DumpCompact(j);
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
                 "wait this long for the seat's answer and print it (the "
                 "message id goes to standard error)");
  fs.BoolVar(&json, "json", false,
             "print one JSON object: the message's id and seq, and with "
             "--wait the answer's kind and fields");

  // The seat may come before the flags, as in `truvel send SEAT --wait 5s`,
  // or after some of them.
  std::vector<std::string> rest = args;
  std::string seat;
  if (!rest.empty() && !rest[0].starts_with("-")) {
    seat = rest[0];
    rest.erase(rest.begin());
  }
  if (Error e = ParseFlags(fs, rest, env.err); e) return e;
  std::vector<std::string> words = fs.Args();
  if (seat.empty() && !words.empty()) {
    // Flags before the seat, and maybe more after it.
    seat = words[0];
    std::vector<std::string> after(words.begin() + 1, words.end());
    if (Error e = ParseFlags(fs, after, env.err); e) return e;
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
  bool given_id = !msg_id.empty();
  if (!given_id) msg_id = RandomHex(16);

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
          "with --msg-id %s is safe within the daemon's duplicate window "
          "(the daemon stores one message per id)",
          msg_id, Explain(e, socket), msg_id);
    }
    return Explain(e, socket);
  }
  uint64_t seq = published->Seq;
  if (duplicate) {
    // Reused ids are stream-wide: it may even be another seat's message.
    (void)env.err->Write(
        Sprintf("truvel: message id %s is already stored (stream seq %d): not "
                "stored again\n",
                msg_id, seq));
  }
  // A message to a seat that nothing serves waits in its inbox for good:
  // most likely a misspelt seat or env.
  if (auto known = SeatKnown(env.ctx, client, *st, env_name, seat);
      known && !*known) {
    (void)env.err->Write(Sprintf(
        "truvel: warning: nothing has served seat %q in env %q on this "
        "daemon (no session open, no status ever published); the message "
        "waits in its inbox until a runtime serves that seat\n",
        seat, env_name));
  }
  if (wait == Duration(0)) {
    std::string line =
        json ? DumpCompact(Json{{"id", msg_id}, {"seq", seq}}) : msg_id;
    return env.out->Write(line + "\n");
  }
  // Standard output is the answer alone, so that a script can take it.
  if (!json) (void)env.err->Write(Sprintf("message %s\n", msg_id));

  bool terminal = isatty(1) == 1;
  auto print = [&](const Answer& a) -> Error {
    std::string out;
    if (json) {
      out = AnswerJson(msg_id, seq, a);
    } else {
      out = TextKey(a.data, "text");  // none: an empty line
      // Raw for a pipe or a file; on a terminal its controls are escaped.
      if (terminal) out = EscapeControls(out, true);
    }
    if (Error we = env.out->Write(out + "\n"); we) return we;
    if (a.kind == "blocked") return Error::Typed(ExitStatus{3}, "");
    return {};
  };

  // An id given again may name a message answered long ago, whose copy
  // the runtime only acknowledges: its answer is the stored one.
  if (given_id) {
    auto earlier = FindStoredAnswer(env.ctx, client, env_name, seat, msg_id);
    if (!earlier) {
      if (env.ctx.Done()) return env.ctx.Cause();
      return Errorf("send: message %s was stored; looking for its answer: %v",
                    msg_id, Explain(earlier.error(), socket));
    }
    if (*earlier) return print(**earlier);
  }

  // An answer is stored after the message it answers (also when this
  // publish was a duplicate: then it names the first one).
  uint64_t after = seq;
  std::string filter = dc::Subject(env_name, seat, "*");
  // The longest wait the flag takes would overflow the clock's sum.
  SteadyTime until =
      SteadyClock::now() +
      std::min(wait, Duration(std::chrono::hours(24 * 365 * 100)));
  for (;;) {
    Duration left = until - SteadyClock::now();
    if (left <= Duration(0)) break;
    auto got = client.StreamRead(
        env.ctx,
        dc::StreamReadRequest{
            .Subject = filter, .After = after, .Limit = 1000, .Wait = left});
    if (!got) {
      if (env.ctx.Done()) return env.ctx.Cause();
      return Errorf("send: message %s was stored; waiting for its answer: %v",
                    msg_id, Explain(got.error(), socket));
    }
    if (auto a = FindAnswer(*got, env_name, seat, msg_id)) return print(*a);
    if (!got->empty()) after = got->back().Seq;
    if (env.ctx.Done()) return env.ctx.Cause();
  }
  // Whether anything serves the seat now tells a stopped runtime from
  // turns that fail or run long.
  std::string why;
  if (auto now = client.StatusJson(env.ctx); now) {
    why = SessionOpen(*now, seat)
              ? "; the seat has a session open, so its turns are failing or "
                "still running: see the runtime's log"
              : Sprintf(
                    "; no session of seat %q is open: is truvel-runtime "
                    "running it?",
                    seat);
  }
  return Errorf("seat %q did not answer message %s within %s%s", seat, msg_id,
                FormatDuration(wait), why);
}

}  // namespace truvel::daemon
