// The `truvel` program: the local daemon and its client commands.
#pragma once

namespace truvel::daemon {

// Runs the program with the process's arguments and returns the exit
// status: 0 on success, 1 on an error ("truvel: <message>" on standard
// error), 2 on a usage error (the message and the usage text); `send
// --wait` ends with 3 when the seat answered "blocked".
int Main(int argc, char** argv);

}  // namespace truvel::daemon
