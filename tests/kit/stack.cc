/*
 * Runs a daemon and a runtime as real processes inside one scratch folder, and gives tests the
 * means to feed and observe them. Seat files and scripts are written into that folder, messages go
 * in through the daemon's client, and results are read back from its streams, the runtime's
 * journal and the logs. The daemon has to be started before anything is published, since its
 * answer supplies the tenant that messages carry. Reads used for polling give an empty result on
 * failure, so a caller can simply try again.
 */
#include "kit/stack.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "base/io.h"
#include "daemonclient/socket.h"
#include "daemonclient/wire.h"
#include "kit/wait.h"

namespace truvel::testkit {

namespace dc = daemonclient;
using namespace std::chrono_literals;

// Sends one request line on a fresh connection and reads one line back that holds all the events.
Result<std::vector<Stored>> ReadStream(const std::string& socket,
                                       const std::string& filter,
                                       uint64_t after, Duration wait) {
  auto fd = dc::dial(Context(), socket);
  if (!fd) return Fail(fd.error());
  Json req{{"subject", filter}, {"after", after}, {"limit", 100000}};
  if (wait > Duration(0)) req["wait_ns"] = int64_t(wait.count());
  std::string line =
      dc::wire::Dump(Json{{"op", "stream_read"}, {"stream_read", req}}) + "\n";
  if (Error e = WriteAll(Context(), fd->get(), line)) return Fail(e);
  LineReader r(fd->get(), 256 << 20);
  // The daemon may take the whole of `wait` before it answers, so the 30 s for the answer itself
  // come on top: a wait of 5 s gives up after 35 s.
  auto l = r.ReadLine(Context(), SteadyClock::now() + wait + 30s);
  if (!l) return Fail(l.error());
  auto j = dc::wire::Parse(*l);
  if (!j) return Fail(j.error());
  // An answer without events, such as a refusal, is passed on whole as the error text.
  if (!j->contains("events")) return Fail(Error::New("no events: " + *l));
  std::vector<Stored> out;
  for (const auto& e : (*j)["events"]) {
    dc::Event ev;
    if (Error err = dc::FromJson(e, ev)) return Fail(err);
    Stored s{.seq = ev.Seq,
             .subject = ev.Subject,
             .msg_id = ev.MsgID(),
             .data = ev.Data};
    // Data that is not JSON is no error: `json` keeps its default and `data` holds the text as it
    // came.
    if (auto pj = ParseJson(ev.Data)) s.json = *pj;
    out.push_back(std::move(s));
  }
  return out;
}

// For seat "full" the subject is "seats.local.full.inbox". The id travels in the header, apart
// from the data.
dc::PublishRequest InboxRequest(const std::string& seat, const std::string& id,
                                std::string data) {
  dc::PublishRequest p;
  p.Seat = seat;
  p.Subject = "seats.local." + seat + ".inbox";
  p.Data = std::move(data);
  p.Header = {{"Nats-Msg-Id", {id}}};
  p.Persist = true;
  return p;
}

Stack::Stack() {
  dir = scratch.path();
  sock = dir + "/run/d.sock";
  client = dc::New(sock);
  std::filesystem::create_directories(dir + "/seats");
  std::filesystem::create_directories(dir + "/ws");
}

Stack::~Stack() {
  // The runtime goes first, as it is a client of the daemon. Both are killed if still running,
  // before the members that outlast this body are destroyed.
  runtime.reset();
  daemon.reset();
}

// Keeps sockets and state inside the scratch folder, away from those of the user running the
// tests. ControlSocket and JournalSteps build their paths from these same folders.
std::vector<std::string> Stack::Env() const {
  return {"TRUVEL_SOCKET=" + sock, "XDG_STATE_HOME=" + dir + "/state",
          "XDG_RUNTIME_DIR=" + dir + "/xrun"};
}

std::string Stack::ControlSocket() const {
  return dir + "/xrun/truvel/runtime.sock";
}

std::unique_ptr<control::Client> Stack::AttachOpen(
    const std::string& seat) const {
  std::unique_ptr<control::Client> c;
  // Each try dials anew, and a connection whose session is not open yet is dropped with the try.
  // If none opens in time the test is marked failed and the result is null.
  bool ok = Eventually([&] {
    auto d = control::Dial(Context(), ControlSocket());
    if (!d) return false;
    auto at = (*d)->Attach(seat, "", "");
    if (!at || at->Session != "open") return false;
    c = std::move(*d);
    return true;
  });
  EXPECT_TRUE(ok) << RuntimeLog();
  return c;
}

Error Stack::StartDaemon(const std::vector<std::string>& extra) {
  std::vector<std::string> args{"daemon", "--socket", sock, "--data",
                                dir + "/data"};
  args.insert(args.end(), extra.begin(), extra.end());
  // The new process starts before the assignment drops the old one, so a test that restarts the
  // daemon must end the old one first.
  daemon = std::make_unique<Process>(
      Binary("truvel"), args, dir + "/daemon.out", dir + "/daemon.err", Env());
  if (!daemon->ok()) {
    return Error::New("truvel daemon: spawn error " +
                      std::to_string(daemon->spawn_error()));
  }
  // Ready once it answers on its socket (or given up once it has ended).
  bool up = Eventually(
      [&] { return bool(client.Status(Context())) || daemon->Wait(0s) >= 0; },
      30s);
  // Asked again because the wait above also ends when the daemon has exited; only an answer here
  // proves that it is up.
  auto st = client.Status(Context());
  if (!up || !st) {
    return Error::New("the daemon did not answer at " + sock + ":\n" +
                      DaemonLog());
  }
  // Publish puts this into each message.
  tenant = st->Tenant;
  return Error();
}

// Returns without waiting for the runtime to be ready; tests watch RuntimeLog for the line they
// need.
void Stack::StartRuntime(const RuntimeFlags& flags) {
  std::vector<std::string> args{"run", "--config-dir", dir + "/seats",
                                "--socket", sock};
  if (!flags.control) args.push_back("--no-control");
  if (flags.debug) args.insert(args.end(), {"--log-level", "debug"});
  args.insert(args.end(), flags.extra.begin(), flags.extra.end());
  runtime = std::make_unique<Process>(Binary("truvel-runtime"), args,
                                      dir + "/runtime.out",
                                      dir + "/runtime.err", Env());
}

int Stack::StopRuntime() {
  if (!runtime) return 0;
  runtime->Signal(SIGTERM);
  // Gives -1 if the runtime is still there after 60 s; the reset then kills it.
  int st = runtime->Wait(60s);
  runtime.reset();
  return st;
}

void Stack::WriteSeat(const std::string& name, const std::string& yaml) {
  std::string path = dir + "/seats/" + name + ".yaml";
  // The unnamed stream closes at the end of this statement, so the text is on file before anyone
  // reads it. The chmod makes the mode independent of the umask.
  std::ofstream(path) << yaml;
  chmod(path.c_str(), 0644);
}

void Stack::Seat(const std::string& name, const ExecSeat& seat) {
  std::string yaml = "version: 1\nseat: " + name + "\nscope: " + seat.scope +
                     "\ndriver:\n  kind: exec\n  command: " + seat.command +
                     "\n";
  if (!seat.args.empty()) {
    yaml += "  args: [";
    for (size_t i = 0; i < seat.args.size(); i++) {
      // A JSON string is also a valid YAML one, so spaces and quotes in an argument survive: {"a
      // b", "c"} becomes ["a b", "c"].
      yaml += (i ? ", " : "") + Json(seat.args[i]).dump();
    }
    yaml += "]\n";
  }
  // `more` comes last and at the top level, so it can add further keys; it needs its own line
  // feeds.
  yaml += "workspace: " + dir +
          "/ws\nlimits:\n  turn_timeout: 1m\n"
          "  max_turns_per_hour: " +
          std::to_string(seat.per_hour) + "\nack_wait: 15s\n" + seat.more;
  WriteSeat(name, yaml);
}

std::string Stack::WriteScript(const std::string& name,
                               const std::string& text) {
  std::string path = dir + "/" + name;
  // The file must be closed before it is run, since Linux refuses to execute a file open for
  // writing; the unnamed stream sees to that.
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
  return path;
}

Error Stack::Publish(const std::string& seat, const std::string& id,
                     const std::string& text) {
  Json p = {
      {"tenant", tenant}, {"env", "local"}, {"seat", seat}, {"text", text}};
  auto req = InboxRequest(seat, id, dc::wire::Dump(p));
  req.Seat.clear();  // the user's message: sent by no seat
  auto r = client.Publish(Context(), req);
  return r ? Error() : r.error();
}

std::vector<Stored> Stack::Read(const std::string& filter, uint64_t after,
                                Duration wait) const {
  auto r = ReadStream(sock, filter, after, wait);
  // A failed read looks the same as an empty stream. Use ReadStream where the difference matters.
  return r ? std::move(*r) : std::vector<Stored>{};
}

std::vector<Stored> Stack::Answers(const std::string& seat) const {
  auto done = Read("seats.local." + seat + ".done");
  auto blocked = Read("seats.local." + seat + ".blocked");
  // All done answers come before the blocked ones, whatever their order in time; compare `seq` for
  // that.
  done.insert(done.end(), blocked.begin(), blocked.end());
  return done;
}

std::set<std::string> Stack::OpenSeats() const {
  std::set<std::string> seats;
  auto st = client.Status(Context());
  // No answer from the daemon gives an empty set, the same as no open sessions.
  if (!st) return seats;
  for (auto& s : st->Sessions) seats.insert(s.Seat);
  return seats;
}

std::vector<std::string> Stack::JournalSteps(const std::string& seat,
                                             const std::string& id) const {
  std::vector<std::string> out;
  std::istringstream in(
      FileText(dir + "/state/truvel/runtime/" + seat + ".jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto r = ParseJson(line);
    // Steps come in the order of the file. A line that does not parse, such as one only half
    // written, is skipped.
    if (r && r->value("msg_id", "") == id) out.push_back(r->value("state", ""));
  }
  return out;
}

std::unique_ptr<Process> Stack::StartCli(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::vector<std::string>& env) {
  std::vector<std::string> all = Env();
  // The caller's entries come after the stack's own, so they win where both set the same name.
  all.insert(all.end(), env.begin(), env.end());
  // A bare name means a program of this build; one with a slash, such as a path from WriteScript,
  // is run as it stands.
  return std::make_unique<Process>(
      program.find('/') == std::string::npos ? Binary(program) : program, args,
      "", "", all);
}

Ran Stack::Cli(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, Duration limit) {
  // Builds the environment and picks the program as StartCli does, but waits for the end and kills
  // the program at `limit`.
  std::vector<std::string> all = Env();
  all.insert(all.end(), env.begin(), env.end());
  return Run(program.find('/') == std::string::npos ? Binary(program) : program,
             args, all, limit);
}

// Both logs are the standard error of their process and grow across restarts, so a count taken
// after a restart includes earlier lines.
std::string Stack::RuntimeLog() const { return FileText(dir + "/runtime.err"); }
std::string Stack::DaemonLog() const { return FileText(dir + "/daemon.err"); }

}  // namespace truvel::testkit
