// Context: the cancellation signal every blocking call takes.
//
// A Context is a cheap, copyable handle to shared state. It fires at most
// once: by its cancel function, by its deadline, or because its parent fired
// (children take the parent's Err and Cause). Once fired it stays fired.
//
// Waiting on a Context: Wait/WaitFor/WaitUntil block the calling thread;
// OnDone registers a callback (for waking other waiters, e.g. Select); Fd is
// an eventfd that becomes readable when the context fires, for poll() loops.
//
// Deadlines are kept by one process-wide timer thread, started on first use
// and never stopped (a context held by a static may outlive any order of
// destruction). Firing marks the context and all its descendants done before
// any OnDone callback runs. Callbacks run on whichever thread fires the
// context (a canceller, or the registering thread when already fired); those
// of a deadline run on a small pool of callback threads, so a slow one
// delays no other deadline. They must be short and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/error.h"

namespace truvel {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// t + d without overflow: clamped to SteadyTime::max() (which stands for
// "never") and min(). Every deadline sum goes through these.
SteadyTime SaturatingAdd(SteadyTime t, Duration d);
// SteadyClock::now() + d, saturated.
inline SteadyTime SteadyAfter(Duration d) {
  return SaturatingAdd(SteadyClock::now(), d);
}

// Err() of a context cancelled by its cancel function: "context canceled".
// (Both are never destroyed, since threads may fire contexts during exit.)
extern const Error& ErrCanceled;
// Err() of a context whose deadline passed: "context deadline exceeded".
extern const Error& ErrDeadlineExceeded;

namespace context_internal {
struct State;
struct Access;
}  // namespace context_internal

// Keeps an OnDone callback registered; destroying or resetting it
// unregisters. If the callback is running on another thread at that moment,
// Reset waits for it to return (so what it captures may be destroyed after),
// hence never reset a handle while holding a lock the callback takes.
class DoneHandle {
 public:
  DoneHandle() = default;
  DoneHandle(DoneHandle&& o) noexcept;
  DoneHandle& operator=(DoneHandle&& o) noexcept;
  DoneHandle(const DoneHandle&) = delete;
  DoneHandle& operator=(const DoneHandle&) = delete;
  ~DoneHandle() { Reset(); }

  void Reset();

 private:
  friend class Context;
  DoneHandle(std::shared_ptr<context_internal::State> s, uint64_t id)
      : state_(std::move(s)), id_(id) {}
  std::shared_ptr<context_internal::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never fires, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // Whether the context has fired.
  bool Done() const;
  // Empty until fired; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // The cause given to the cancel function or to WithTimeout/WithDeadline
  // (inherited by children); when none was given, the same as Err().
  Error Cause() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<SteadyTime> Deadline() const;
  // False only for contexts that can never fire (Background, WithoutCancel).
  bool CanFire() const { return s_ != nullptr; }

  // Blocks until the context fires (forever for one that cannot fire).
  void Wait() const;
  // Blocks until the context fires or the time passes; true if it fired.
  bool WaitFor(Duration d) const;
  bool WaitUntil(SteadyTime tp) const;

  // Registers `fn` to run once when the context fires, in registration
  // order. Runs `fn` at once, on this thread, if already fired (and returns
  // an empty handle). For a context that can never fire, `fn` is dropped.
  // Done() is already true when callbacks run, so a thread woken by Wait
  // may run before them.
  [[nodiscard]] DoneHandle OnDone(std::function<void()> fn) const;

  // An eventfd (O_CLOEXEC, O_NONBLOCK) that becomes readable when the
  // context fires and stays readable; created on first call and owned by
  // the context (valid while any copy lives; never read or close it).
  // -1 for a context that cannot fire, or if the eventfd could not be made
  // (pollers then fall back to checking Done() in short slices).
  int Fd() const;

 private:
  friend struct context_internal::Access;
  explicit Context(std::shared_ptr<context_internal::State> s)
      : s_(std::move(s)) {}
  std::shared_ptr<context_internal::State> s_;
};

// Cancels its context (and so all its children). Idempotent: only the first
// call, or the first firing by any means, counts; every call returns only
// once the context and all its descendants are done (a later call may
// return while the first one still runs callbacks). A callback that throws
// does not stop the others: the walk ends, then the first exception is
// rethrown from here. Copyable. Calling it is not
// needed to release resources: they go with the last copy of the context.
class CancelFunc {
 public:
  CancelFunc() = default;
  // `cause` becomes Cause(); empty means ErrCanceled.
  void operator()(Error cause = {}) const;

 private:
  friend struct context_internal::Access;
  explicit CancelFunc(std::shared_ptr<context_internal::State> s)
      : s_(std::move(s)) {}
  std::shared_ptr<context_internal::State> s_;
};

// A child that fires when cancelled or when `parent` fires.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also fires when `d` has passed (Err ErrDeadlineExceeded,
// Cause `cause` or, when empty, ErrDeadlineExceeded). A parent deadline that
// comes first wins, with the parent's Err and Cause.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d,
                                           Error cause = {});
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            SteadyTime deadline,
                                            Error cause = {});
// A context that the parent's cancellation does not reach: it never fires
// and has no deadline. (Contexts carry no values, so nothing else of the
// parent is kept.)
Context WithoutCancel(const Context& parent);

// Waits for `d` or until ctx fires; then ctx.Err() (empty if the time passed
// first). A zero or negative `d` returns at once (ctx.Err() if already fired).
Error Sleep(const Context& ctx, Duration d);

}  // namespace truvel
