// truvel send: put a message in a seat's inbox, and optionally wait for the
// seat's answer to it.
#include "base/format.h"
#include "config/manifest.h"
#include "daemon/call.h"
#include "daemon/commands.h"
#include "daemon/names.h"
#include "daemonclient/client.h"
#include "daemonclient/names.h"

namespace truvel::daemon {

namespace dc = daemonclient;
using dc::Json;

namespace {

constexpr Duration kCallTimeout = std::chrono::seconds(30);

// The answer to message `id` among `events`: the event and whether it is
// "blocked".
const dc::Event* FindAnswer(const std::vector<dc::Event>& events,
                            const std::string& done_subject,
                            const std::string& blocked_subject,
                            const std::string& id, Json* payload) {
  for (const auto& e : events) {
    if (e.Subject != done_subject && e.Subject != blocked_subject) continue;
    auto j = dc::wire::Parse(e.Data);
    if (!j || !j->is_object()) continue;
    std::string reply;
    if (dc::wire::Get(*j, "in_reply_to", reply) || reply != id) continue;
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

  auto st = Call(env.ctx, socket, Json{{"op", "status"}}, kCallTimeout);
  if (!st) return st.error();
  std::string tenant, daemon_env;
  if (const Json* s = dc::wire::Find(*st, "status"); s && s->is_object()) {
    dc::wire::Get(*s, "tenant", tenant);
    dc::wire::Get(*s, "env", daemon_env);
  }
  if (env_name.empty()) env_name = daemon_env.empty() ? "local" : daemon_env;
  if (msg_id.empty()) msg_id = RandomHex(16);

  // The inbox payload, its keys in their order.
  Json payload = Json::object();
  payload["tenant"] = tenant;
  payload["env"] = env_name;
  payload["seat"] = seat;
  if (!env_id.empty()) payload["envId"] = env_id;
  if (!thread.empty()) payload["threadId"] = thread;
  if (!url.empty()) payload["url"] = url;
  payload["text"] = text;
  if (!resume.empty()) payload["resumeId"] = resume;

  dc::PublishRequest pub;
  pub.Subject = dc::Subject(env_name, seat, "inbox");
  pub.Data = dc::wire::Dump(payload);
  pub.Header = {{"Nats-Msg-Id", {msg_id}}};
  pub.Persist = true;
  dc::Client client = dc::New(socket);
  auto published = client.Publish(env.ctx, pub);
  if (!published) return published.error();
  if (Error e = env.out->Write(msg_id + "\n"); e) return e;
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
  for (;;) {
    Duration left = until - SteadyClock::now();
    if (left <= Duration(0)) break;
    auto got = Call(env.ctx, socket,
                    Json{{"op", "stream_read"},
                         {"stream_read",
                          {{"subject", filter},
                           {"after", after},
                           {"limit", 1000},
                           {"wait_ns", left.count()}}}},
                    left + kCallTimeout);
    if (!got) return got.error();
    dc::Response r;
    if (Error e = dc::FromJson(*got, r); e) return e;
    Json answer;
    if (const dc::Event* e =
            FindAnswer(r.Events, done, blocked, msg_id, &answer)) {
      std::string out;
      if (json) {
        // The answer as it was stored, not as this program would write it.
        out = e->Data;
        while (!out.empty() && out.back() == '\n') out.pop_back();
      } else {
        dc::wire::Get(answer, "text", out);
      }
      out.push_back('\n');
      if (Error we = env.out->Write(out); we) return we;
      if (e->Subject == blocked) return Error::Typed(ExitStatus{3}, "");
      return {};
    }
    if (!r.Events.empty()) after = r.Events.back().Seq;
    if (env.ctx.Done()) return env.ctx.Cause();
  }
  return Errorf("seat %q did not answer message %s within %s", seat, msg_id,
                FormatDuration(wait));
}

}  // namespace truvel::daemon
