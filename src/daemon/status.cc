// truvel status: the daemon's status and its open seat sessions.
#include "base/clock.h"
#include "base/format.h"
#include "base/tabwriter.h"
#include "daemon/commands.h"
#include "daemon/explain.h"
#include "daemon/printable.h"
#include "daemonclient/client.h"

namespace truvel::daemon {

namespace dc = daemonclient;
using dc::Json;

// Asks the daemon on its socket for one JSON status document and prints it either as that JSON,
// indented, or as text. The text path decodes the document into a struct, gathers tab-separated
// lines, lets TabWriter align them and adds a table of sessions. Output is written once, at the
// end, so an error on the way leaves nothing on env.out.
Error RunStatus(const CommandEnv& env, const std::vector<std::string>& args) {
  FlagSet fs("truvel status");
  fs.SetOutput(env.err);
  std::string socket;
  bool json = false;
  fs.StringVar(&socket, "socket", DefaultSocketPath(),
               "the daemon's socket `path`");
  fs.BoolVar(&json, "json", false, "print the status as JSON");
  if (Error e = ParseFlags(fs, args, env.err); e) return e;
  if (!fs.Args().empty()) {
    return Usage(Sprintf("status: unexpected argument %q", fs.Args()[0]));
  }
  auto got = dc::New(socket).StatusJson(env.ctx);
  if (!got) return Explain(got.error(), socket);
  const Json* raw = &*got;
  // Comes before the typed decode, so fields that dc::Status lacks still show, and a document
  // FromJson would refuse is still printed.
  if (json) return env.out->Write(dc::wire::DumpIndent(*raw) + "\n");

  dc::Status st;
  if (Error e = dc::FromJson(*raw, st); e) return e;
  std::string daemon_env = TextKey(*raw, "env");  // ours; others lack it
  std::string out;
  // Only the value is escaped: k is a literal at each call, while a raw tab or newline in v would
  // break the two columns.
  auto line = [&](std::string_view k, std::string_view v) {
    out += Sprintf("%s\t%s\n", k, EscapeControls(v));
  };
  line("version:", st.Version);
  line("pid:", std::to_string(st.Pid));
  line("network:", st.Network);
  line("tenant:", st.Tenant);
  if (!st.Person.empty()) line("person:", st.Person);
  if (!st.Machine.empty()) line("machine:", st.Machine);
  if (!daemon_env.empty()) line("env:", daemon_env);
  if (st.NATS.URL == "embedded") {
    // Nothing to connect to: the store is the daemon's own file.
    line("store:", "embedded");
  } else {
    line("nats:", Sprintf("%s (%s)", st.NATS.URL,
                          st.NATS.Connected ? "connected" : "not connected"));
  }
  if (!st.NATS.LastNATSError.empty())
    line("nats error:", st.NATS.LastNATSError);
  if (!st.LastError.empty()) line("last error:", st.LastError);
  std::string text = TabWriter::Format(out);
  if (st.Sessions.empty()) {
    text += "\nno open seat sessions\n";
  } else {
    std::string table = "SEAT\tSESSION\tPID\tSTARTED\tSOCKET\n";
    for (const auto& s : st.Sessions) {
      table += Sprintf("%s\t%s\t%d\t%s\t%s\n", EscapeControls(s.Seat),
                       EscapeControls(s.ID), s.Pid, FormatRFC3339(s.Started),
                       EscapeControls(s.Socket));
    }
    // Aligned apart from the lines above, so a long seat name does not widen their first column.
    text += "\n" + TabWriter::Format(table);
  }
  return env.out->Write(text);
}

}  // namespace truvel::daemon
