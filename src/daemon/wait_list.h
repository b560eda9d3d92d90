// The requests that wait for messages (pulls, stream reads), parked by the
// subject filter that would feed them. A change to the store names a
// subject; only the waiters whose filter matches it are woken, so a
// publish to one seat's inbox costs the others nothing.
//
// A waiter joins before it looks at the store and arms after the look
// found nothing: a change between the two is not lost, it makes Arm fail
// and the waiter looks again.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace truvel::daemon {

class WaitList {
 public:
  using Wake = std::function<void()>;

  // A place for a waiter with this filter; 0 once closed (do not wait).
  uint64_t Join(std::string filter);
  // After a look that found nothing: keeps `wake` to be called once, on the
  // first matching change. False (and the place gone) when a change came
  // since Join, or the list closed: look again.
  bool Arm(uint64_t ticket, Wake wake);
  // Gives up the place (the wait ended some other way). Idempotent.
  void Leave(uint64_t ticket);

  // Wakes the waiters whose filter matches `subject`; an empty subject
  // wakes every one. Wake functions run on the caller's thread, after the
  // list's lock is released.
  void Notify(std::string_view subject);
  // Wakes every waiter and refuses new ones.
  void Close();

  // Waiters armed or about to be, for tests and benchmarks.
  size_t Size() const;

 private:
  struct Entry {
    std::string filter;
    bool exact = true;
    bool changed = false;  // a change since Join, before Arm
    Wake wake;             // set by Arm
  };
  void eraseLocked(uint64_t ticket);

  mutable std::mutex mu_;
  uint64_t next_ = 1;
  bool closed_ = false;
  std::unordered_map<uint64_t, Entry> entries_;
  std::unordered_map<std::string, std::set<uint64_t>> exact_;
  std::set<uint64_t> wild_;  // filters with '*' or '>'
};

}  // namespace truvel::daemon
