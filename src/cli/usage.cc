/*
 * Holds the usage text of the whole program as one constant, kept apart from the code that prints
 * it.
 */
#include "cli/usage.h"

namespace truvel::cli {

// The header's extern declaration gives this constant external linkage; without that include, a
// const at namespace scope would be private to this file and other users would fail to link. The
// raw literal is printed as laid out here, line breaks and indentation included. `service` also
// has a longer help of its own, kServiceHelp, so a change to its flags has to be made in both
// texts.
const std::string_view kUsage =
    R"(truvel-runtime: a headless supervisor for seats.

It runs one worker per inbox message of each seat declared in ~/.config/truvel/seats/<seat>.yaml, through the
truvel daemon's local socket. It holds no key and opens no network connection of its own. attach joins a running
seat from a terminal, through the runtime's own local socket (runtime.sock). import uploads a local agent
conversation to truvel-sessions as a seat's, and binds the seat's thread of that id to it.

ps shows what each seat of the running runtime is doing. reload (or SIGHUP to run) reads the seat manifests again:
new seats start, changed ones restart, removed ones stop, and the others run on untouched.

Usage:
  truvel-runtime run [--config-dir DIR] [--seat NAME]... [--socket PATH] [--control-socket PATH | --no-control]
                     [--drain-timeout D] [--log-level L]
  truvel-runtime attach SEAT [--thread ID] [--resume SESSION] [--control-socket PATH] [--json]
  truvel-runtime import SEAT (CONVERSATION-ID | --latest) [--file PATH] [--format F] [--dry-run] [--json]
                     [--config-dir DIR] [--socket PATH] [--control-socket PATH]
  truvel-runtime seats [--config-dir DIR] [--json]
  truvel-runtime ps [--json] [--watch] [--control-socket PATH] [SEAT...]
  truvel-runtime reload [--json] [--control-socket PATH]
  truvel-runtime validate [--config-dir DIR] [FILE...]
  truvel-runtime service install [--now] [--config-dir DIR] | uninstall | status
  truvel-runtime version [--json]

Exit status: 0, 1 on an error, 2 on usage.
)";

}  // namespace truvel::cli
