// truvel events: the stored messages, one line each, and with --follow the
// new ones as they come, across restarts of the daemon.
#include "base/clock.h"
#include "base/format.h"
#include "daemon/commands.h"
#include "daemon/explain.h"
#include "daemon/printable.h"
#include "daemonclient/backoff.h"
#include "daemonclient/client.h"

namespace truvel::daemon {

namespace dc = daemonclient;

namespace {

constexpr Duration kFollowWait = std::chrono::seconds(30);
constexpr int64_t kPage = 1000;

// Data that fits on one line as it is (printable UTF-8 text) is printed
// plainly, anything else quoted; neither way holds a control character.
std::string DataText(const std::string& data) {
  bool plain = true;
  for (unsigned char c : data) {
    if (c < 0x20 || c == 0x7f) plain = false;
  }
  if (plain && Quote(data).find("\\x") != std::string::npos) plain = false;
  return EscapeControls(plain ? data : Quote(data));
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
  if (Error e = ParseFlags(fs, args, env.err); e) return e;
  if (!fs.Args().empty()) {
    return Usage(Sprintf("events: unexpected argument %q", fs.Args()[0]));
  }
  if (after < 0)
    return Usage(Sprintf("events: after %d: want 0 or more", after));

  dc::Client client = dc::New(socket);
  dc::Backoff backoff{.Min = std::chrono::milliseconds(250),
                      .Max = std::chrono::seconds(10)};
  uint64_t seq = uint64_t(after);
  for (;;) {
    Duration wait = follow ? kFollowWait : Duration(0);
    auto got = client.StreamRead(
        env.ctx,
        dc::StreamReadRequest{
            .Subject = subject, .After = seq, .Limit = kPage, .Wait = wait});
    if (!got) {
      // Interrupted while following: the normal way to stop.
      if (follow && env.ctx.Done()) return {};
      if (!follow || !dc::Lost(got.error())) {
        return Explain(got.error(), socket);
      }
      // The daemon went (a restart, most likely): wait for it and go on
      // after the last message printed.
      Duration pause = backoff.Next();
      (void)env.err->Write(Sprintf("truvel: events: %v; trying again in %s\n",
                                   Explain(got.error(), socket),
                                   FormatDuration(pause)));
      if (Sleep(env.ctx, pause)) return {};
      continue;
    }
    backoff.Reset();
    std::string out;
    for (const auto& e : *got) {
      if (json) {
        out += dc::Marshal(e);
      } else {
        out += Sprintf("%d %s %s %s %s", e.Seq, FormatRFC3339Milli(e.Time),
                       EscapeControls(e.Subject), EscapeControls(e.MsgID()),
                       DataText(e.Data));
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
    // The daemon bounds a page in bytes too: only an empty one is the end.
    if (got->empty()) return {};
  }
}

}  // namespace truvel::daemon
