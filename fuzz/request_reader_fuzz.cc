// The daemon's request framing, through its connection loop over a real
// socket: what a peer sends, then shuts down, comes in as the text before
// its first line feed, or as all of it when there is no line feed; longer
// than the limit it comes in as too long (and none of it is kept); nothing
// but blanks before the end closes the connection with no request at all.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/unix_socket.h"
#include "check.h"
#include "daemon/conn_loop.h"

using namespace truvel;
using truvel::fuzz::Check;

namespace {

// Waits up to 10 s for `p` to be readable; libFuzzer's timer interrupts.
bool PollIn(pollfd& p) {
  for (;;) {
    int n = ::poll(&p, 1, 10000);
    if (n >= 0 || errno != EINTR) return n == 1;
  }
}

constexpr size_t kMax = 1024;

struct Rig {
  std::string path;
  UniqueFd listen;
  std::unique_ptr<daemon::ConnLoop> loop;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<daemon::Incoming> got;

  Rig() {
    char dir[] = "/tmp/truvel-fuzz-XXXXXX";
    Check(::mkdtemp(dir) != nullptr, "mkdtemp");
    path = std::string(dir) + "/s.sock";
    auto l = ListenUnix(path);
    Check(l.has_value(), "listen");
    listen = std::move(*l);
    daemon::ConnLoop::Options o;
    o.max_request = kMax;
    loop = std::make_unique<daemon::ConnLoop>(o);
    Check(loop->Start().ok(), "start");
    auto id = loop->AddListener(listen.get(), [this](daemon::Incoming in) {
      std::lock_guard<std::mutex> g(mu);
      got = std::move(in);
      cv.notify_all();
    });
    Check(id.has_value(), "add listener");
  }
  ~Rig() {
    loop->Stop();
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
  }
};

bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;
  static Rig rig;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  {
    std::lock_guard<std::mutex> g(rig.mu);
    rig.got.reset();
  }
  auto c = DialUnix(Context::Background(), rig.path, std::chrono::seconds(10));
  Check(c.has_value(), "dial");
  // Blocking from here: the test writes and reads as a plain client does.
  Check(::fcntl(c->get(), F_SETFL, 0) == 0, "fcntl");
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(c->get(), data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EPIPE) break;  // refused as too long, then closed
    Check(n > 0, "write");
    done += size_t(n);
  }
  ::shutdown(c->get(), SHUT_WR);

  const size_t nl = in.find('\n');
  const size_t body = nl == std::string_view::npos ? size : nl;
  if (nl == std::string_view::npos && Blank(in)) {
    // Closed unanswered: the peer reads the end, and no request came.
    pollfd p{c->get(), POLLIN, 0};
    Check(PollIn(p), "a blank request is not closed");
    char b;
    Check(::read(c->get(), &b, 1) == 0, "a blank request is answered");
    std::lock_guard<std::mutex> g(rig.mu);
    Check(!rig.got.has_value(), "a blank request comes in");
    return 0;
  }
  std::unique_lock<std::mutex> g(rig.mu);
  Check(rig.cv.wait_for(g, std::chrono::seconds(10),
                        [] { return rig.got.has_value(); }),
        "a request does not come in");
  if (body > kMax) {
    Check(rig.got->kind == daemon::Incoming::Kind::kTooLong,
          "a request over the limit is not too long");
    Check(rig.got->line.empty(), "a request too long is kept");
  } else {
    Check(rig.got->kind == daemon::Incoming::Kind::kLine,
          "a request within the limit is not a line");
    Check(rig.got->line == in.substr(0, body),
          "the request is not the text before the first line feed");
  }
  rig.got.reset();
  return 0;
}
