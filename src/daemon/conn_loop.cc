#include "daemon/conn_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/format.h"
#include "base/unix_socket.h"

namespace truvel::daemon {

namespace {

// A peer whose request was refused unread is read (and ignored) this long,
// so that it sees the refusal rather than a reset connection.
constexpr Duration kLinger = std::chrono::seconds(2);
// Out of descriptors: the listener rests this long before it accepts again.
constexpr Duration kAcceptPause = std::chrono::milliseconds(100);
// Being at the descriptor limit is told about at most this often.
constexpr Duration kLimitLogEvery = std::chrono::seconds(10);
// One round reads at most this much from one connection, so that a fast
// sender cannot keep the loop from the others.
constexpr size_t kReadPerRound = 1 << 20;
// What is left in the queue is reported again in the next round, since epoll is used
// level-triggered here.
constexpr int kAcceptPerRound = 64;
// A request this small is read even when the buffer budget is spent.
constexpr size_t kSmallRequest = 16 << 10;

// True for an empty string as well: such a caller has asked nothing and gets no answer.
bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

ConnLoop::ConnLoop(Options opts) : opts_(std::move(opts)), log_(opts_.log) {}

ConnLoop::~ConnLoop() { Stop(); }

Error ConnLoop::Start() {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return Errorf("epoll: %s", std::strerror(errno));
  event_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event_) return Errorf("eventfd: %s", std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, event_.get(), &ev) != 0) {
    return Errorf("epoll: %s", std::strerror(errno));
  }
  auto t = StartThread([this] { loop(); });
  if (!t) return Errorf("connection loop: %v", t.error());
  thread_ = std::move(*t);
  return {};
}

// Makes a sleeping loop look at its state again. Without it, a new or shortened deadline would go
// unnoticed until the old timeout ended, which may be never.
void ConnLoop::wake() {
  uint64_t one = 1;
  // A full counter already means "look again".
  [[maybe_unused]] ssize_t n = write(event_.get(), &one, sizeof one);
}

// The caller holds mu_. An event may fire as soon as epoll knows the descriptor, but the loop
// needs mu_ to look up the id, so it finds the entry in place. On failure nothing is recorded, and
// a descriptor the entry owns is closed with it.
uint64_t ConnLoop::addLocked(Entry e, uint32_t events, Error* err) {
  uint64_t id = next_id_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, e.fd, &ev) != 0) {
    *err = Errorf("epoll: %s", std::strerror(errno));
    return 0;
  }
  // Read now, because the entry is moved away below.
  bool reading = e.type == Type::kReading;
  SteadyTime deadline = e.deadline;
  entries_.emplace(id, std::move(e));
  if (deadline != SteadyTime{}) deadlines_.emplace(deadline, id);
  if (reading) reading_++;
  return id;
}

// The caller holds mu_. An unknown id is ignored, so two sides may both remove the same entry.
// References to the entry are dead afterwards.
void ConnLoop::eraseLocked(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  // Before the descriptor can close: a number reused later must not carry
  // this entry's registration.
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, e.fd, nullptr);
  if (e.deadline != SteadyTime{}) deadlines_.erase({e.deadline, id});
  bool reader = e.type == Type::kReading;
  if (reader) {
    buffered_ -= e.buf.size();
    if (--reading_ == 0) cv_.notify_all();
  }
  entries_.erase(it);
  // The bytes just given back may make room for paused connections.
  if (reader) resumeLocked();
}

// Wakes paused connections in the order they stopped. Their reads come later, so buffered_ does
// not change in this loop and one pass under the limit resumes them all; those that again find no
// room queue up anew. Ids of entries that are gone are skipped.
void ConnLoop::resumeLocked() {
  while (!waiting_room_.empty() && buffered_ < opts_.max_buffered) {
    uint64_t id = waiting_room_.front();
    waiting_room_.pop_front();
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.paused) continue;
    it->second.paused = false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, it->second.fd, &ev);
  }
}

// A zero time means no deadline. The old pair must be removed before e.deadline changes, since
// that value is its key.
void ConnLoop::setDeadlineLocked(uint64_t id, Entry& e, SteadyTime when) {
  if (e.deadline != SteadyTime{}) deadlines_.erase({e.deadline, id});
  e.deadline = when;
  if (when != SteadyTime{}) deadlines_.emplace(when, id);
}

Result<uint64_t> ConnLoop::AddListener(int listen_fd, RequestFn on_request) {
  Entry e{.type = Type::kListener, .fd = listen_fd};
  // Shared with the connections accepted here, so a request still being read keeps its callback
  // after the listener is removed.
  e.via = std::make_shared<RequestFn>(std::move(on_request));
  Error err;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (!accepting_) return Fail(Error::New("the daemon is stopping"));
    id = addLocked(std::move(e), EPOLLIN, &err);
  }
  if (err) return Fail(err);
  return id;
}

// Call this before closing the listening descriptor: the entry does not own it and removes it from
// epoll by number.
void ConnLoop::RemoveListener(uint64_t id) {
  std::lock_guard lock(mu_);
  eraseLocked(id);
}

// on_end runs on the loop's thread once the peer is gone, but not after a successful Release or
// when Stop clears the table.
Result<uint64_t> ConnLoop::Hold(UniqueFd conn, std::function<void()> on_end) {
  Entry e{.type = Type::kHeld, .fd = conn.get()};
  e.owned = std::move(conn);
  e.on_end = std::move(on_end);
  Error err;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (quit_) return Fail(Error::New("the daemon is stopping"));
    id = addLocked(std::move(e), EPOLLIN | EPOLLRDHUP, &err);
  }
  wake();
  if (err) return Fail(err);
  return id;
}

// True means that on_end will not run. False for a held connection means its end was seen first,
// so on_end has run or is about to.
bool ConnLoop::Release(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.type != Type::kHeld) return false;
  eraseLocked(id);
  return true;
}

// The entry may be gone already, which does no harm. A cancel that was queued before this still
// runs.
ConnLoop::Watch::~Watch() {
  if (!loop_) return;
  std::lock_guard lock(loop_->mu_);
  loop_->eraseLocked(id_);
}

// The descriptor stays the caller's and must outlive the Watch. epoll reports a hang-up or error
// even when no events are asked for. If watching fails, the request goes on without it.
ConnLoop::Watch ConnLoop::WatchHangup(int fd, CancelFunc cancel) {
  Entry e{.type = Type::kWatch, .fd = fd};
  e.cancel = std::move(cancel);
  Error err;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    // No events asked: only a full hang-up counts, not a peer that merely
    // shut its writing side after the request.
    id = addLocked(std::move(e), 0, &err);
  }
  if (err) {
    log_.Warn("hang-ups not watched", {{"err", err}});
    return Watch();
  }
  return Watch(this, id);
}

uint64_t ConnLoop::Park(UniqueFd& conn, SteadyTime deadline, ParkEnd on_end) {
  Entry e{.type = Type::kParked, .fd = conn.get()};
  e.deadline = deadline;
  e.on_park = std::move(on_end);
  Error err;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (quit_) return 0;
    // No events asked: only a full hang-up counts, not a peer that merely
    // shut its writing side after the request.
    id = addLocked(std::move(e), 0, &err);
    if (err) return 0;  // the connection stays with the caller
    entries_[id].owned = std::move(conn);
  }
  wake();  // its deadline may be the nearest
  return id;
}

UniqueFd ConnLoop::Unpark(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.type != Type::kParked) return {};
  UniqueFd conn = std::move(it->second.owned);
  eraseLocked(id);
  return conn;
}

void ConnLoop::Linger(UniqueFd conn) {
  // Lets the peer see the end of the answer while this side still reads what it sends.
  shutdown(conn.get(), SHUT_WR);
  Entry e{.type = Type::kLinger, .fd = conn.get()};
  e.owned = std::move(conn);
  e.deadline = SteadyClock::now() + kLinger;
  Error err;
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    addLocked(std::move(e), EPOLLIN | EPOLLRDHUP, &err);
  }
  wake();
}

// Blocks until each request being read has been delivered or dropped. Deadlines are only
// shortened: with a grace of 1s, a reader with 5s left gets 1s and one with 0.3s keeps it. It must
// not be called from a callback of the loop, which would wait for itself.
void ConnLoop::StopAccepting(Duration grace) {
  std::unique_lock lock(mu_);
  accepting_ = false;
  grace_ = grace;
  SteadyTime end = SteadyClock::now() + grace;
  std::vector<uint64_t> listeners;
  for (auto& [id, e] : entries_) {
    if (e.type == Type::kListener) listeners.push_back(id);
    if (e.type == Type::kReading && e.deadline > end) {
      setDeadlineLocked(id, e, end);
    }
  }
  // Erased after the walk, because erasing inside it would invalidate the iterator.
  for (uint64_t id : listeners) eraseLocked(id);
  lock.unlock();
  wake();
  lock.lock();
  cv_.wait(lock, [&] { return (reading_ == 0 && delivering_ == 0) || quit_; });
}

void ConnLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    quit_ = true;
    accepting_ = false;
    cv_.notify_all();
  }
  if (thread_.Joinable()) {
    wake();
    thread_.Join();
  }
  std::unordered_map<uint64_t, Entry> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(entries_);
    deadlines_.clear();
    reading_ = 0;
  }
}

size_t ConnLoop::Reading() const {
  std::lock_guard lock(mu_);
  return reading_;
}

void ConnLoop::loop() {
  std::array<epoll_event, 256> events;
  std::vector<std::function<void()>> later;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      if (!deadlines_.empty()) {
        auto left = deadlines_.begin()->first - SteadyClock::now();
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout = int(std::clamp<int64_t>(ms, 0, 60000));
      }
    }
    int n =
        epoll_wait(epoll_.get(), events.data(), int(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      log_.Error("epoll failed", {{"err", std::strerror(errno)}});
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      for (int i = 0; i < n; i++) {
        if (events[i].data.u64 == 0) {
          uint64_t count;
          [[maybe_unused]] ssize_t r = read(event_.get(), &count, sizeof count);
          continue;
        }
        onEventLocked(events[i].data.u64, events[i].events, later);
      }
      onTimeoutsLocked(SteadyClock::now(), later);
    }
    for (auto& fn : later) fn();
    later.clear();
  }
}

void ConnLoop::onEventLocked(uint64_t id, uint32_t events,
                             std::vector<std::function<void()>>& later) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;  // gone earlier in this round
  Entry& e = it->second;
  switch (e.type) {
    case Type::kListener:
      acceptLocked(id, e, later);
      return;
    case Type::kReading:
      readLocked(id, e, events, later);
      return;
    case Type::kWatch:
      if (events & (EPOLLHUP | EPOLLERR)) {
        later.push_back([c = e.cancel] { c(); });
        eraseLocked(id);
      }
      return;
    case Type::kParked:
      if (events & (EPOLLHUP | EPOLLERR)) endParkedLocked(id, e, true, later);
      return;
    case Type::kHeld:
    case Type::kLinger: {
      // What comes is dropped; only the end counts.
      std::array<char, 4096> buf;
      for (;;) {
        ssize_t got = read(e.fd, buf.data(), buf.size());
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        break;  // the end, or a broken connection
      }
      if (e.type == Type::kHeld && e.on_end)
        later.push_back(std::move(e.on_end));
      eraseLocked(id);
      return;
    }
  }
}

void ConnLoop::acceptLocked(uint64_t id, Entry& e,
                            std::vector<std::function<void()>>& later) {
  for (int i = 0; i < kAcceptPerRound; i++) {
    int c = accept4(e.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors: the waiting connection stays in the listen
        // queue; rest the listener rather than spin on it.
        epoll_event ev{};
        ev.data.u64 = id;
        epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, e.fd, &ev);
        e.paused = true;
        setDeadlineLocked(id, e, SteadyClock::now() + kAcceptPause);
        limit_unlogged_++;
        SteadyTime now = SteadyClock::now();
        if (now - last_limit_log_ >= kLimitLogEvery) {
          last_limit_log_ = now;
          size_t times = std::exchange(limit_unlogged_, 0);
          later.push_back([this, times, err] {
            log_.Warn("connections at the limit; accepting again shortly",
                      {{"err", std::strerror(err)}, {"times", int64_t(times)}});
          });
        }
        return;
      }
      later.push_back([this, err] {
        log_.Warn("accept failed", {{"err", std::strerror(err)}});
      });
      return;
    }
    UniqueFd conn(c);
    auto peer = PeerCred(c);
    if (!peer || peer->uid != geteuid()) {
      // Closed without an answer.
      int64_t uid = peer ? int64_t(peer->uid) : -1;
      later.push_back([this, uid] {
        log_.Warn("connection refused: not our user", {{"uid", uid}});
      });
      continue;
    }
    Entry r{.type = Type::kReading, .fd = c};
    r.owned = std::move(conn);
    r.via = e.via;
    r.pid = peer->pid;
    r.deadline = SteadyClock::now() + opts_.request_timeout;
    Error err;
    addLocked(std::move(r), EPOLLIN | EPOLLRDHUP, &err);
    if (err) {
      later.push_back([this, err] {
        log_.Warn("connection dropped", {{"err", err}});
      });
    } else {
      int64_t pid = peer->pid;
      later.push_back([this, pid] {
        log_.Debug("connection accepted", {{"pid", pid}});
      });
    }
  }
}

// Ends with the request delivered, the connection dropped, or the partial line left in e.buf for a
// later round. After deliverLocked or eraseLocked `e` is gone, so each is followed by a return.
void ConnLoop::readLocked(uint64_t id, Entry& e, uint32_t events,
                          std::vector<std::function<void()>>& later) {
  std::array<char, 65536> chunk;
  size_t taken = 0;
  // A peer that hung up sends no more: what is left is read regardless.
  bool gone = events & (EPOLLHUP | EPOLLERR);
  while (taken < kReadPerRound) {
    // Small requests are always read: a crowd of big ones cannot keep a
    // status out.
    if (buffered_ >= opts_.max_buffered && e.buf.size() >= kSmallRequest &&
        !gone) {
      // No room: this connection waits to be read, its time running.
      if (!e.paused) {
        e.paused = true;
        epoll_event ev{};
        ev.data.u64 = id;
        epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, e.fd, &ev);
        waiting_room_.push_back(id);
      }
      return;
    }
    ssize_t got = read(e.fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      eraseLocked(id);  // broken: nobody to answer
      return;
    }
    if (got == 0) {
      // The caller shut its side: what it sent is the request.
      if (Blank(e.buf)) {
        eraseLocked(id);
      } else {
        deliverLocked(id, e, Incoming::Kind::kLine, later);
      }
      return;
    }
    taken += size_t(got);
    // Only the new bytes are searched, as the earlier ones held no newline.
    size_t from = e.buf.size();
    e.buf.append(chunk.data(), size_t(got));
    buffered_ += size_t(got);
    size_t nl = e.buf.find('\n', from);
    if (nl != std::string::npos) {
      // "abc\nxy" keeps "abc" and gives 3 bytes back to the budget. Whatever follows the first
      // newline is dropped: a connection carries one request.
      buffered_ -= e.buf.size() - nl;
      e.buf.resize(nl);
      if (e.buf.size() > opts_.max_request) {
        deliverLocked(id, e, Incoming::Kind::kTooLong, later);
      } else {
        deliverLocked(id, e, Incoming::Kind::kLine, later);
      }
      return;
    }
    // Checked without waiting for a newline, so a buffer outgrows the limit by at most one chunk.
    if (e.buf.size() > opts_.max_request) {
      deliverLocked(id, e, Incoming::Kind::kTooLong, later);
      return;
    }
  }
}

void ConnLoop::deliverLocked(uint64_t id, Entry& e, Incoming::Kind kind,
                             std::vector<std::function<void()>>& later) {
  // Shared because std::function must be copyable, while the request owns a descriptor that can
  // only be moved.
  auto in = std::make_shared<Incoming>();
  buffered_ -= e.buf.size();  // leaves the loop's budget with the request
  std::string buf = std::move(e.buf);
  // Left empty so that eraseLocked does not subtract the same bytes again.
  e.buf.clear();
  in->conn = std::move(e.owned);
  in->pid = e.pid;
  in->kind = kind;
  // An overlong request passes on no text; a timed-out one passes on what had arrived.
  if (kind != Incoming::Kind::kTooLong) in->line = std::move(buf);
  std::shared_ptr<RequestFn> via = e.via;
  // Out of the loop's set before anyone else may use the descriptor.
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, in->conn.get(), nullptr);
  eraseLocked(id);
  // Counted until it has been handed on, so that StopAccepting returns
  // only after every request read has reached its taker.
  delivering_++;
  later.push_back([this, via, in] {
    (*via)(std::move(*in));
    std::lock_guard lock(mu_);
    if (--delivering_ == 0) cv_.notify_all();
  });
}

void ConnLoop::onTimeoutsLocked(SteadyTime now,
                                std::vector<std::function<void()>>& later) {
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    uint64_t id = deadlines_.begin()->second;
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      deadlines_.erase(deadlines_.begin());
      continue;
    }
    Entry& e = it->second;
    switch (e.type) {
      case Type::kReading:
        if (Blank(e.buf)) {
          eraseLocked(id);  // a silent caller is dropped
        } else {
          deliverLocked(id, e, Incoming::Kind::kTimedOut, later);
        }
        break;
      case Type::kListener: {
        setDeadlineLocked(id, e, SteadyTime{});
        e.paused = false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, e.fd, &ev);
        break;
      }
      case Type::kParked:
        endParkedLocked(id, e, false, later);
        break;
      default:
        eraseLocked(id);
        break;
    }
  }
}

void ConnLoop::endParkedLocked(uint64_t id, Entry& e, bool hung_up,
                               std::vector<std::function<void()>>& later) {
  auto conn = std::make_shared<UniqueFd>(std::move(e.owned));
  later.push_back([fn = std::move(e.on_park), conn, hung_up] {
    fn(std::move(*conn), hung_up);
  });
  // Out of the loop's set before the descriptor changes hands.
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conn->get(), nullptr);
  eraseLocked(id);
}

}  // namespace truvel::daemon
