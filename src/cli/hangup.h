// SIGHUP to `run` reloads the seats: a watch that calls a function on a
// thread of its own at each SIGHUP, for as long as it lives.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace truvel::cli {

class HangupWatch {
 public:
  // Installs the handler and starts the thread. `fn` gets a context that
  // fires when the watch is dropped. SIGHUPs that come while `fn` runs are
  // taken together as one more call. One watch at a time.
  static Result<std::unique_ptr<HangupWatch>> Start(
      std::function<void(const Context&)> fn);
  // Puts the earlier handler back and joins the thread.
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  struct Impl;

 private:
  explicit HangupWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace truvel::cli
