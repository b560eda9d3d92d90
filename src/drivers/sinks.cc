/*
 * Both sinks keep at most n_ bytes between writes, under a lock: capped turns new bytes away, tail
 * gives up old ones.
 */
#include "drivers/sinks.h"

#include <algorithm>

namespace truvel::drivers {

Error capped::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t room = n_ > buf_.size() ? n_ - buf_.size() : 0;
  size_t take = std::min(room, data.size());
  buf_.append(data.substr(0, take));
  if (take < data.size()) dropped_ = true;
  return {};
}

std::string capped::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_;
}

bool capped::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

Error tail::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  // The new data alone fills the tail: with n_ 4, "0123456789" is copied from offset 6, leaving
  // "6789".
  if (data.size() >= n_) {
    buf_.assign(data.substr(data.size() - n_));
    return {};
  }
  buf_.append(data);
  if (buf_.size() > n_) buf_.erase(0, buf_.size() - n_);
  return {};
}

std::string tail::text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_;
}

}  // namespace truvel::drivers
