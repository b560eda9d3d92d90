// SIGINT, SIGTERM and SIGHUP as a cancellation: one watch per process,
// owned by the program's main, and every context that must end on those
// signals derives from it. The handlers are in place only while some
// derived context listens: once the last one stopped listening, each signal
// has its original effect again (a hangup that was ignored stays ignored). A
// handler that only writes to a pipe does the catching (so it works whichever
// thread the signal lands on); one thread of the watch reads the pipe and fires
// the watch's context.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace truvel {

class SignalWatch {
 public:
  // Starts the watch's thread (the handlers come with the first
  // listener). One per process: "signal watch: already started" while
  // another is active.
  static Result<std::unique_ptr<SignalWatch>> Start();
  // Puts back the handlers that were there before, when they are ours, and
  // joins the thread.
  // Contexts derived from the watch stay as they are.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Fires at the next SIGINT, SIGTERM or SIGHUP, with the cause "received
  // SIGINT", "received SIGTERM" or "received SIGHUP". Each signal fires the
  // contexts handed out so far; those asked for after it wait for the next one
  // (as each of Go's NotifyContext calls does).
  Context ctx() const;

  struct Impl;

 private:
  explicit SignalWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A child of `parent` that also fires (with the watch's cause) when the
// process's watch fires, and the function that stops listening: calling it
// (from any thread, also from a callback of either context; again does
// nothing) or dropping its last copy detaches the child from the watch.
// Uses the watch main started; when there is none, starts one for the rest
// of the process. Without any watch (it could not start), the child fires
// only with its parent.
std::pair<Context, std::function<void()>> WatchSignals(const Context& parent);

// While `fn` is set, a SIGHUP calls it (on the watch's thread, so it must
// return at once) instead of firing the watch: the hangup has another
// meaning then, such as reading a configuration again. The function
// returned unsets it. One at a time; a later call replaces an earlier one.
std::function<void()> OnHangup(std::function<void()> fn);

// A child of `parent` that also fires when `other` fires, taking `other`'s
// cause, and its stop function as above.
std::pair<Context, std::function<void()>> CancelAlsoWith(const Context& parent,
                                                         const Context& other);

}  // namespace truvel
