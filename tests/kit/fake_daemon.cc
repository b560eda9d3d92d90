/*
 * Serves scripted replies over a Unix socket, reading one request line per connection. The
 * accepting thread gives each connection a thread of its own, which records the line, picks a
 * reply and plays it out. The records, reply tables and connection list are shared under mu_, and
 * cv_ wakes the waiting methods when a request arrives, a hold begins or a connection ends. Each
 * connection's context derives from stop_, so cancelling that one context ends them all.
 */
#include "kit/fake_daemon.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/format.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/unix_socket.h"
#include "daemonclient/wire.h"

namespace truvel::testkit {

namespace dc = daemonclient;

// Shared by conns_ and the connection's own thread, so it outlives whichever lets go first.
// Cancelling ctx ends this connection alone.
struct FakeDaemon::Conn {
  UniqueFd fd;
  std::pair<Context, CancelFunc> ctx;
  bool held = false;      // guarded by FakeDaemon::mu_
  bool finished = false;  // guarded by FakeDaemon::mu_
  std::thread thread;
};

std::string Answer(const dc::Response& r) { return dc::Marshal(r); }

Reply Ok(std::function<void(dc::Response&)> fill) {
  dc::Response r{.OK = true};
  if (fill) fill(r);
  return Reply{.text = Answer(r)};
}

Reply Refuse(std::string code, std::string msg) {
  return Reply{
      .text = Answer(dc::Response::Refuse(std::move(code), std::move(msg)))};
}

Reply HeldSession(std::string seat, std::string env) {
  Reply r = Ok([&](dc::Response& resp) {
    resp.Session = dc::SessionInfo{.ID = "sess-" + seat,
                                   .Scope = "seat",
                                   .Tenant = "t",
                                   .SPIFFEID = "spiffe://t/seat/" + seat,
                                   .Socket = "/run/truvel/" + seat + ".sock",
                                   .Seat = seat,
                                   .Env = env};
  });
  r.hold = true;
  return r;
}

FakeDaemon::FakeDaemon(std::string dir)
    : dir_(std::move(dir)), stop_(WithCancel(Context::Background())) {
  if (dir_.empty()) {
    std::string tmp = Getenv("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    std::string templ = Join({tmp, "truvel-fake-XXXXXX"});
    // mkdtemp replaces the X's in place, so templ holds the real path afterwards.
    if (!::mkdtemp(templ.data())) std::abort();
    dir_ = templ;
    own_dir_ = true;
  } else {
    ::mkdir(dir_.c_str(), 0700);
  }
  path_ = Join({dir_, "daemon.sock"});
  auto l = ListenUnix(path_);
  if (!l) {
    fprintf(stderr, "fake daemon: %s\n", l.error().message().c_str());
    std::abort();
  }
  listen_ = std::move(*l);
  // Started last, because acceptLoop uses listen_ and stop_ at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeDaemon::~FakeDaemon() {
  Stop();
  ::unlink(path_.c_str());
  // rmdir removes only an empty folder, so the socket file has to be unlinked first.
  if (own_dir_) ::rmdir(dir_.c_str());
}

void FakeDaemon::On(const std::string& op, Reply r) {
  On(op, [r](const std::string&) { return r; });
}

void FakeDaemon::On(const std::string& op,
                    std::function<Reply(const std::string&)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  standing_[op] = std::move(fn);
}

void FakeDaemon::Push(const std::string& op, Reply r) {
  std::lock_guard<std::mutex> l(mu_);
  queued_[op].push_back(std::move(r));
}

std::vector<std::string> FakeDaemon::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

std::vector<std::string> FakeDaemon::RequestsFor(const std::string& op) const {
  std::vector<std::string> out;
  for (const auto& line : Requests()) {
    // A line that does not parse leaves this empty, so it is not listed under a named op.
    std::string got;
    if (auto j = dc::wire::Parse(line)) (void)dc::wire::Get(*j, "op", got);
    if (got == op) out.push_back(line);
  }
  return out;
}

bool FakeDaemon::WaitRequests(size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

size_t FakeDaemon::Connections() const {
  std::lock_guard<std::mutex> l(mu_);
  return connections_;
}

bool FakeDaemon::WaitEnded(size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  // ended_ is a running total that reaping does not lower, so `n` counts from the fake's start,
  // not from this call.
  return cv_.wait_for(l, timeout, [&] { return ended_ >= n; });
}

size_t FakeDaemon::Held() const {
  std::lock_guard<std::mutex> l(mu_);
  size_t n = 0;
  for (const auto& c : conns_) n += c->held ? 1 : 0;
  return n;
}

bool FakeDaemon::WaitHeld(size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  // Counts here instead of calling Held(), which would lock mu_ a second time and deadlock.
  return cv_.wait_for(l, timeout, [&] {
    size_t held = 0;
    for (const auto& c : conns_) held += c->held ? 1 : 0;
    return held >= n;
  });
}

bool FakeDaemon::WaitNoneHeld(Duration timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    for (const auto& c : conns_) {
      if (c->held) return false;
    }
    return true;
  });
}

void FakeDaemon::CloseHeld() {
  std::vector<std::shared_ptr<Conn>> held;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& c : conns_) {
      if (c->held) held.push_back(c);
    }
  }
  // Cancelling only wakes the connection threads; each then closes its socket itself. Use
  // WaitNoneHeld to know that they have.
  for (const auto& c : held) c->ctx.second();
}

void FakeDaemon::Stop() {
  // The order matters. Once the acceptor is cancelled and joined, no connection can be added, so
  // the swap below takes them all. A second call finds nothing left to join.
  stop_.second();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    conns.swap(conns_);
  }
  // Joined without mu_, since each serve thread needs that lock to mark itself finished.
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  listen_.reset();
}

// Needs mu_ held. Joining under the lock cannot deadlock here, because serve sets `finished` in
// its last locked block and afterwards only notifies.
void FakeDaemon::reapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->finished) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void FakeDaemon::acceptLoop() {
  for (;;) {
    auto fd = Accept(stop_.first, listen_.get());
    if (!fd) {
      // A failed accept ends the loop only when the fake is stopping; otherwise it tries again.
      if (stop_.first.Done()) return;
      continue;
    }
    auto c = std::make_shared<Conn>();
    c->fd = std::move(*fd);
    c->ctx = WithCancel(stop_.first);
    std::lock_guard<std::mutex> l(mu_);
    reapLocked();
    connections_++;
    conns_.push_back(c);
    c->thread = std::thread([this, c] { serve(c); });
  }
}

// With two replies pushed and one standing, the first two requests of the op use up the pushed
// ones in order, and the third and later get the standing one.
Reply FakeDaemon::replyFor(const std::string& line) {
  std::string op;
  if (auto j = dc::wire::Parse(line)) (void)dc::wire::Get(*j, "op", op);
  std::function<Reply(const std::string&)> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto q = queued_.find(op);
    if (q != queued_.end() && !q->second.empty()) {
      Reply r = std::move(q->second.front());
      q->second.erase(q->second.begin());
      return r;
    }
    auto s = standing_.find(op);
    if (s != standing_.end()) fn = s->second;
  }
  // Called on a copy and outside mu_, so a scripted function may itself use the fake, for example
  // Requests() or On().
  if (fn) return fn(line);
  return Refuse("unknown_op", Sprintf("unknown op %q", op));
}

namespace {

// Waits until the client hangs up or ctx fires, discarding what it sends.
void drain(const Context& ctx, int fd, Deadline until = {}) {
  std::array<char, 4096> buf;
  for (;;) {
    auto n = ReadSome(ctx, fd, buf, until);
    if (!n) return;
  }
}

}  // namespace

void FakeDaemon::serve(std::shared_ptr<Conn> c) {
  const Context& ctx = c->ctx.first;
  int fd = c->fd.get();
  LineReader reader(fd, 64 << 20);
  auto line = reader.ReadLine(ctx);
  if (line) {
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(*line);
    }
    cv_.notify_all();
    Reply r = replyFor(*line);
    if (r.delay > Duration::zero()) {
      // Reading during the delay, rather than sleeping, is what lets a stop or a hang-up cut it
      // short.
      drain(ctx, fd, SteadyClock::now() + r.delay);
    }
    std::string out = r.text;
    // The line feed counts towards the length that close_mid halves: {"ok":true} with its line
    // feed is 12 bytes, so the client gets the first 6.
    if (!r.raw) out += '\n';
    if (ctx.Done()) {
      // Stopped while waiting: no answer.
    } else if (r.silent) {
      drain(ctx, fd);
    } else if (r.close_mid) {
      (void)WriteAll(ctx, fd, std::string_view(out).substr(0, out.size() / 2));
    } else if (!WriteAll(ctx, fd, out) && r.hold) {
      {
        std::lock_guard<std::mutex> l(mu_);
        // Set only after the whole answer is written, so a client may have its answer slightly
        // before Held() counts it; WaitHeld bridges that gap.
        c->held = true;
      }
      cv_.notify_all();
      drain(ctx, fd);
    }
  }
  // Closed before the counters change, so when WaitEnded or WaitNoneHeld returns, the socket is
  // already closed.
  c->fd.reset();
  {
    std::lock_guard<std::mutex> l(mu_);
    c->held = false;
    c->finished = true;
    // Also counts connections that ended without sending a line, which leave no entry in
    // requests_.
    ended_++;
  }
  cv_.notify_all();
}

}  // namespace truvel::testkit
