// The control server's handling of what a client sends, over a real
// socket: whatever comes, the server answers in whole lines, each an event
// that reads back; a first line that is not an attach or bind request gets
// exactly the fatal "error" event and the end of the connection; an attach
// is answered "attached" and a bind "bound" (or the backend's refusal) as
// the first line.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/thread.h"
#include "base/unix_socket.h"
#include "check.h"
#include "control/protocol.h"
#include "control/server.h"
#include "control/socket.h"

using namespace truvel;
using namespace truvel::control;
using truvel::fuzz::Check;

namespace {

class Sub : public Subscription {
 public:
  void Close() override { events_.Close(); }
  Outbox Events() override { return events_; }
  Error Permit(const std::string&, const std::string& option) override {
    return option.empty() ? Error::New("permit: an option is required")
                          : Error();
  }
  Error Prompt(const std::string& text) override {
    if (text.empty()) return Error::New("prompt: no text");
    return Reply(Event{
        .Type = "turn.queued", .Seat = "s", .Turn = "local-1", .Re = "prompt"});
  }
  Error Reply(Event e) override {
    if (!events_.TryPut(ShareLine(e))) {
      return Error::New("this attachment has ended");
    }
    return {};
  }

 private:
  Outbox events_{16};
};

// Knows the seat "s" only.
class Back : public Backend {
 public:
  Result<Attachment> Attach(const std::string& seat, const std::string& thread,
                            const std::string&) override {
    if (seat != "s") return Fail(Error::New("no seat " + seat));
    return Attachment{
        std::make_shared<Sub>(),
        Event{.Type = "attached", .Seat = seat, .Thread = thread}};
  }
  Result<Event> Bind(const std::string& seat, const Binding& b) override {
    if (seat != "s") return Fail(Error::New("no seat " + seat));
    return Event{.Type = "bound", .Seat = seat, .Thread = b.Thread};
  }
};

struct Rig {
  std::string dir, path;
  Back backend;
  std::unique_ptr<Server> server;
  std::unique_ptr<Listener> listener;
  Thread serving;
  Rig() {
    char t[] = "/tmp/truvel-fuzz-ctl-XXXXXX";
    Check(::mkdtemp(t) != nullptr, "mkdtemp");
    dir = t;
    path = dir + "/run/runtime.sock";
    auto ln = Listen(path);
    Check(ln.has_value(), "listen");
    listener = std::move(*ln);
    server = std::make_unique<Server>(&backend, Logger());
    server->SetFirstLineTimeout(std::chrono::seconds(10));
    auto th = StartThread([this] {
      Error e = server->Serve(*listener);
      if (e) std::fprintf(stderr, "serve: %s\n", e.message().c_str());
    });
    Check(th.has_value(), "thread");
    serving = std::move(*th);
  }
  ~Rig() {
    server->Close();
    listener->Close();
    serving.Join();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;
  static Rig rig;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = DialUnix(Context::Background(), rig.path, std::chrono::seconds(10));
  Check(c.has_value(), "dial");
  // Blocking from here: the test writes and reads as a plain client does.
  Check(::fcntl(c->get(), F_SETFL, 0) == 0, "fcntl");
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(c->get(), data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // answered and closed before it read it all
    done += size_t(n);
  }
  ::shutdown(c->get(), SHUT_WR);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(c->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }

  Check(out.empty() || out.back() == '\n', "the server ends with half a line");
  std::vector<Event> events;
  for (std::string_view l : fuzz::Split(out, '\n')) {
    if (l.empty()) continue;
    auto e = DecodeEvent(l);
    Check(e.has_value(), "the server writes a line that is no event");
    events.push_back(std::move(*e));
  }
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;  // the first line never ended
  auto req = DecodeRequest(in.substr(0, nl));
  if (!req || (req->Op != kOpAttach && req->Op != kOpBind)) {
    Check(events.size() == 1 && events[0].Type == kError && events[0].Fatal &&
              events[0].Error == "the first request must be attach or bind",
          "a first line that is no attach or bind is not refused so");
    return 0;
  }
  Check(!events.empty(), "an attach or bind is not answered");
  if (req->Seat != "s") {
    Check(events.size() == 1 && events[0].Type == kError && events[0].Fatal,
          "a refused attach or bind is not one fatal error");
  } else {
    Check(events[0].Type == (req->Op == kOpAttach ? kAttached : kBound),
          "an attach or bind is answered otherwise");
    if (req->Op == kOpBind) Check(events.size() == 1, "a bind gets more");
  }
  return 0;
}
