#include "daemon/hangup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

namespace truvel::daemon {

HangupWatcher::HangupWatcher()
    : event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { loop(); });
}

HangupWatcher::~HangupWatcher() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  wake();
  thread_.join();
}

HangupWatcher::Handle::~Handle() {
  if (!w_) return;
  {
    std::lock_guard lock(w_->mu_);
    w_->entries_.erase(id_);
  }
  w_->wake();
}

HangupWatcher::Handle HangupWatcher::Watch(int fd, CancelFunc cancel) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    entries_[id] = Entry{fd, std::move(cancel)};
  }
  wake();
  return Handle(this, id);
}

void HangupWatcher::wake() {
  uint64_t one = 1;
  // A full counter already means "look again".
  [[maybe_unused]] ssize_t n = write(event_.get(), &one, sizeof one);
}

void HangupWatcher::loop() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    fds.assign(1, pollfd{event_.get(), POLLIN, 0});
    ids.assign(1, 0);
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      for (const auto& [id, e] : entries_) {
        // No events asked: only a full hang-up (POLLHUP) counts, not a
        // peer that merely shut its writing side after the request.
        fds.push_back(pollfd{e.fd, 0, 0});
        ids.push_back(id);
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
    if (fds[0].revents & POLLIN) {
      uint64_t n;
      [[maybe_unused]] ssize_t r = read(event_.get(), &n, sizeof n);
    }
    std::vector<CancelFunc> fire;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 1; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))) {
          continue;
        }
        // Only entries still registered: a removed one's fd may be reused.
        auto it = entries_.find(ids[i]);
        if (it == entries_.end()) continue;
        fire.push_back(it->second.cancel);
        entries_.erase(it);
      }
    }
    for (auto& c : fire) c();
  }
}

}  // namespace truvel::daemon
