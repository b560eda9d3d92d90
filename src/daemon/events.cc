// truvel events: the stored messages, one line each, and with --follow the
// new ones as they come.
#include "base/clock.h"
#include "base/format.h"
#include "daemon/call.h"
#include "daemon/commands.h"
#include "daemonclient/protocol.h"

namespace truvel::daemon {

namespace dc = daemonclient;
using dc::Json;

namespace {

constexpr Duration kCallTimeout = std::chrono::seconds(30);
constexpr Duration kFollowWait = std::chrono::seconds(30);
constexpr int64_t kPage = 1000;

// Data that fits on one line as it is (printable UTF-8 text) is printed
// plainly, anything else quoted.
std::string DataText(const std::string& data) {
  bool plain = true;
  for (unsigned char c : data) {
    if (c < 0x20 || c == 0x7f) plain = false;
  }
  if (plain && Quote(data).find("\\x") != std::string::npos) plain = false;
  return plain ? data : Quote(data);
}

}  // namespace

Error RunEvents(const CommandEnv& env, const std::vector<std::string>& args) {
  FlagSet fs("truvel events");
  fs.SetOutput(env.err);
  std::string socket, subject;
  int64_t after = 0;
  bool follow = false, json = false;
  fs.StringVar(&socket, "socket", DefaultSocketPath(),
               "the daemon's socket `path`");
  fs.StringVar(&subject, "subject", ">",
               "only subjects matching this `filter` ('*' one token, '>' the "
               "rest)");
  fs.IntVar(&after, "after", 0, "only messages after this stream `seq`");
  fs.BoolVar(&follow, "follow", false, "keep printing new messages");
  fs.BoolVar(&json, "json", false, "print each message as a JSON line");
  if (Error e = ParseFlags(fs, args); e) return e;
  if (!fs.Args().empty()) {
    return Usage(Sprintf("events: unexpected argument %q", fs.Args()[0]));
  }
  if (after < 0)
    return Usage(Sprintf("events: after %d: want 0 or more", after));

  uint64_t seq = uint64_t(after);
  for (;;) {
    Duration wait = follow ? kFollowWait : Duration(0);
    auto got = Call(env.ctx, socket,
                    Json{{"op", "stream_read"},
                         {"stream_read",
                          {{"subject", subject},
                           {"after", seq},
                           {"limit", kPage},
                           {"wait_ns", wait.count()}}}},
                    wait + kCallTimeout);
    if (!got) {
      // Interrupted while following: the normal way to stop.
      if (follow && env.ctx.Done()) return {};
      return got.error();
    }
    dc::Response r;
    if (Error e = dc::FromJson(*got, r); e) return e;
    std::string out;
    for (const auto& e : r.Events) {
      if (json) {
        out += dc::Marshal(e);
      } else {
        out += Sprintf("%d %s %s %s %s", e.Seq, FormatRFC3339Milli(e.Time),
                       e.Subject, e.MsgID(), DataText(e.Data));
      }
      out.push_back('\n');
      seq = e.Seq;
    }
    if (!out.empty()) {
      if (Error e = env.out->Write(out); e) return e;
    }
    if (follow) {
      if (env.ctx.Done()) return {};
      continue;
    }
    if (int64_t(r.Events.size()) < kPage) return {};
  }
}

}  // namespace truvel::daemon
