// A reload of a runtime with many seats of which one changed: how long the
// reload takes (from the request to its reply: the folder read and checked
// again, the changed seat stopped and started anew) and whether every other
// seat kept its daemon session. Beside it, in the same run, its floor: the
// raw reads of every manifest file and one raw connection to the control
// socket, the work no reload can skip.
//
//   reload_bench [SEATS] [RELOADS]    (default 200 and 10)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "control/live.h"
#include "kit/stack.h"
#include "kit/wait.h"

namespace truvel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string Name(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "s%03d", i);
  return b;
}

std::map<std::string, std::string> Sessions(testkit::Stack& s) {
  std::map<std::string, std::string> out;
  auto st = s.client.Status(Context());
  if (st) {
    for (auto& x : st->Sessions) out[x.Seat] = x.ID;
  }
  return out;
}

// The floor: every manifest read with open/read/close, and one connection
// to the control socket opened and closed.
Clock::duration Floor(const std::string& dir, int n, const std::string& sock) {
  auto t = Clock::now();
  char buf[4096];
  for (int i = 0; i < n; i++) {
    std::string p = dir + "/seats/" + Name(i) + ".yaml";
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  (void)!::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
  return Clock::now() - t;
}

int Run(int n, int reloads) {
  testkit::Stack s;
  const std::string worker =
      s.WriteScript("worker.sh", "#!/bin/sh\ncat >/dev/null\necho ok\n");
  for (int i = 0; i < n; i++) {
    s.Seat(Name(i), {.command = worker, .scope = "bench"});
  }
  if (Error e = s.StartDaemon()) {
    std::fprintf(stderr, "the daemon did not start: %s\n", e.message().c_str());
    return 1;
  }
  s.StartRuntime({.control = true, .debug = false});
  auto allOpen = [&] {
    return testkit::Eventually([&] { return Sessions(s).size() == size_t(n); },
                               180s);
  };
  if (!allOpen()) {
    std::fprintf(stderr, "not every seat opened its session\n");
    return 1;
  }

  const std::string changed = Name(n / 2);
  std::vector<double> took, floor;
  int kept = 0, moved = 0, bad = 0;
  for (int r = 0; r < reloads; r++) {
    auto before = Sessions(s);
    s.Seat(changed, {.command = worker,
                     .more = "# reload " + std::to_string(r) + "\n",
                     .per_hour = 3600 - 1 - r % 2,
                     .scope = "bench"});
    floor.push_back(Ms(Floor(s.dir, n, s.ControlSocket())));
    auto t = Clock::now();
    auto rep = control::AskReload(Context(), s.ControlSocket());
    took.push_back(Ms(Clock::now() - t));
    if (!rep || rep->Restarted != std::vector<std::string>{changed} ||
        !rep->Started.empty() || !rep->Stopped.empty()) {
      std::fprintf(stderr, "reload %d: %s\n", r,
                   rep ? "unexpected report" : rep.error().message().c_str());
      bad++;
    }
    if (!allOpen()) {
      std::fprintf(stderr, "reload %d: not every seat open again\n", r);
      return 1;
    }
    auto after = Sessions(s);
    for (const auto& [seat, id] : before) {
      if (seat == changed) {
        moved += after[seat] != id;
      } else {
        kept += after[seat] == id;
      }
    }
  }
  std::sort(took.begin(), took.end());
  std::sort(floor.begin(), floor.end());
  auto med = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  std::printf(
      "%d seats, %d reloads of one changed seat\n"
      "reload (request to reply): median %.1f ms, min %.1f, max %.1f\n"
      "floor (raw reads of %d manifests + one control connect): median %.2f "
      "ms\n"
      "sessions kept by the unchanged seats: %d of %d; changed seat got a "
      "new session: %d of %d; bad replies: %d\n",
      n, reloads, med(took), took.front(), took.back(), n, med(floor), kept,
      (n - 1) * reloads, moved, reloads, bad);
  s.StopRuntime();
  return bad == 0 && kept == (n - 1) * reloads ? 0 : 1;
}

}  // namespace
}  // namespace truvel::bench

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  int reloads = argc > 2 ? std::atoi(argv[2]) : 10;
  return truvel::bench::Run(std::max(n, 2), std::max(reloads, 1));
}
