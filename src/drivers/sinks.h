// Bounded sinks for a worker's output. Both accept every write whole and
// without error, so a worker never blocks or fails on a full sink; both
// are safe to use from several threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/writer.h"

namespace truvel::drivers {

// Keeps the first n bytes written; the rest is dropped.
class capped : public Writer {
 public:
  explicit capped(size_t n) : n_(n) {}
  Error Write(std::string_view data) override;
  std::string bytes() const;
  // Whether any byte had to be dropped.
  bool dropped() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t n_;
  bool dropped_ = false;
};

// Keeps the last n bytes written.
class tail : public Writer {
 public:
  explicit tail(size_t n) : n_(n) {}
  Error Write(std::string_view data) override;
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t n_;
};

}  // namespace truvel::drivers
