// The ACP connection over pipes: with one call of the runtime waiting, the
// input comes as the agent's standard output. Every line that reads as a
// request or notification of the agent reaches the handler, once and in
// order; replies go only to the call of their id, the first one wins, and
// the call ends with the agent's error exactly when that reply holds one;
// replies to other ids, late or repeated ones, and lines that are not
// JSON-RPC reach nobody. A last line without its line feed still counts.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "base/thread.h"
#include "check.h"
#include "drivers/acp_conn.h"

using namespace truvel;
using namespace truvel::drivers;
using truvel::fuzz::Check;

namespace {

// Waits up to 10 s for `p` to be readable; libFuzzer's timer interrupts.
bool PollIn(pollfd& p) {
  for (;;) {
    int n = ::poll(&p, 1, 10000);
    if (n >= 0 || errno != EINTR) return n == 1;
  }
}

// Whether `id` (raw JSON) names the runtime's first call, whose id is 1.
bool IsFirstCall(const rpcIn& m) {
  if (!m.hasID()) return false;
  auto j = ParseJson(m.ID);
  return j && j->is_number_integer() &&
         (j->is_number_unsigned() ? j->get<uint64_t>() == 1
                                  : j->get<int64_t>() == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;  // what a pipe holds before anyone reads
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // What should come of it, line by line.
  std::vector<std::string> want_methods;
  std::optional<rpcIn> want_reply;
  for (std::string_view raw : fuzz::Split(in, '\n')) {
    std::string_view text = TrimSpace(raw);
    if (text.empty() || !text.starts_with("{")) continue;
    auto m = parseRPCIn(text);
    if (!m) continue;
    if (!m->Method.empty()) {
      want_methods.push_back(m->Method);
    } else if (!want_reply && IsFirstCall(*m)) {
      want_reply = *m;
    }
  }

  int out[2], stdin_pipe[2];
  Check(::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(stdin_pipe, O_CLOEXEC) == 0,
        "pipe");
  ::fcntl(stdin_pipe[1], F_SETFL, O_NONBLOCK);
  acpConn conn(stdin_pipe[1], Logger());
  Error called;
  bool returned = false;
  auto caller = StartThread([&] {
    called = conn.call(Context::Background(), "probe", Json::object());
    returned = true;
  });
  Check(caller.has_value(), "thread");
  // The call is registered once its request is written.
  char buf[4096];
  pollfd p{stdin_pipe[0], POLLIN, 0};
  Check(PollIn(p) && ::read(stdin_pipe[0], buf, sizeof buf) > 0,
        "the call is not sent");

  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(out[1], data + done, size - done);
    Check(n > 0, "write");
    done += size_t(n);
  }
  ::close(out[1]);
  std::vector<std::string> got_methods;
  conn.readLoop(Context::Background(), out[0],
                [&](const rpcIn& m) { got_methods.push_back(m.Method); });
  caller->Join();
  ::close(out[0]);
  ::close(stdin_pipe[0]);
  ::close(stdin_pipe[1]);

  Check(returned, "the call did not return");
  Check(got_methods == want_methods,
        "the agent's requests and notifications reach the handler otherwise");
  if (!want_reply) {
    Check(!called.ok(), "a call with no reply succeeds");
    Check(conn.done().Fired(), "the end of the output is not seen");
  } else {
    Check(called.ok() == !want_reply->Error.has_value(),
          "the call's outcome is not its reply's");
  }
  return 0;
}
