/*
 * Keeps a table of watched connections and a thread that sleeps in epoll_wait over them. Add
 * registers a descriptor under a new id, which also tags its epoll events; the loop drains
 * readable descriptors and, when one has ended, erases its entry and runs its callback. The table,
 * the thread handle and quit_ are shared under mu_, while callbacks run with mu_ released.
 */
#include "daemonclient/session_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/thread.h"

namespace truvel::daemonclient {

SessionWatch& SessionWatch::Get() {
  // Never destroyed: sessions held in statics may end during exit.
  static SessionWatch* w = new SessionWatch;
  return *w;
}

void SessionWatch::wake() {
  uint64_t one = 1;
  // A full counter already means "look again".
  [[maybe_unused]] ssize_t n = write(event_.get(), &one, sizeof one);
}

Result<uint64_t> SessionWatch::Add(int fd, std::function<void()> on_end) {
  std::unique_lock lock(mu_);
  if (!epoll_) {
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    event_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_ || !event_) {
      // Add tests only epoll_, so clearing it makes the next call create both descriptors again.
      epoll_.reset();
      return Fail(Errorf("session watch: %s", std::strerror(errno)));
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Tag 0 marks the wake event; next_id_ starts at 1, so connections get other tags.
    ev.data.u64 = 0;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, event_.get(), &ev);
  }
  if (!thread_.Joinable()) {
    quit_ = false;
    auto t = StartThread([this] { loop(); }, "session-watch");
    if (!t) return Fail(Errorf("session watch: %w", t.error()));
    thread_ = std::move(*t);
  }
  uint64_t id = next_id_++;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = id;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return Fail(Errorf("session watch: %s", std::strerror(errno)));
  }
  entries_.emplace(id, Entry{fd, std::move(on_end)});
  return id;
}

void SessionWatch::Remove(uint64_t id) {
  Thread done;
  {
    std::unique_lock lock(mu_);
    // An on_end must not call Remove with its own id: it would wait here for itself to finish.
    idle_.wait(lock, [&] { return ending_ != id; });
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
      entries_.erase(it);
    }
    if (!entries_.empty() || !thread_.Joinable()) return;
    // An on_end that removes another id gets here on the watch's thread, which cannot join itself.
    if (thread_.Id() == std::this_thread::get_id()) return;
    // The last one: the thread ends, and is joined here.
    quit_ = true;
    // Moved out so that Join runs without mu_, which the loop needs to read quit_.
    done = std::move(thread_);
  }
  wake();
  done.Join();
}

void SessionWatch::loop() {
  std::array<epoll_event, 64> events;
  std::array<char, 4096> buf;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
    }
    int n = epoll_wait(epoll_.get(), events.data(), int(events.size()), -1);
    if (n < 0) continue;  // EINTR
    for (int i = 0; i < n; i++) {
      uint64_t id = events[i].data.u64;
      std::function<void()> on_end;
      {
        std::lock_guard lock(mu_);
        if (id == 0) {
          uint64_t count;
          [[maybe_unused]] ssize_t r = read(event_.get(), &count, sizeof count);
          continue;
        }
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;  // removed meanwhile
        // Whatever the daemon sends on a session connection is of no use
        // to us; only its end counts.
        bool ended = false;
        // `fd` has to be non-blocking: EAGAIN is what ends the draining of a live connection, and
        // a blocking read would hold mu_.
        for (;;) {
          ssize_t got = read(it->second.fd, buf.data(), buf.size());
          if (got > 0) continue;
          if (got < 0 && errno == EINTR) continue;
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          ended = true;
          break;
        }
        if (!ended) continue;
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
        on_end = std::move(it->second.on_end);
        entries_.erase(it);
        // Set under the same lock as the erase, so Remove finds either the entry or its callback
        // marked as running.
        ending_ = id;
      }
      if (on_end) on_end();
      {
        std::lock_guard lock(mu_);
        ending_ = 0;
      }
      idle_.notify_all();
    }
  }
}

}  // namespace truvel::daemonclient
