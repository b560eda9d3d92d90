// A Stack as a test fixture: a failed start or publish fails the test, and
// a failing test shows the runtime's log.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "kit/stack.h"
#include "kit/wait.h"

namespace truvel::testkit {

class StackTest : public ::testing::Test, public Stack {
 protected:
  void TearDown() override {
    runtime.reset();
    daemon.reset();
    if (HasFailure()) std::cerr << "---- runtime log\n" << RuntimeLog();
  }

  void StartDaemon(const std::vector<std::string>& extra = {}) {
    Error e = Stack::StartDaemon(extra);
    ASSERT_FALSE(e) << e.message();
  }
  void Publish(const std::string& seat, const std::string& id,
               const std::string& text) {
    Error e = Stack::Publish(seat, id, text);
    ASSERT_FALSE(e) << e.message();
  }
  using Stack::Seat;
#ifdef TRUVEL_SOURCE_DIR
  // A seat whose worker is tests/kit/agents/<agent> with `args`; `more`
  // adds manifest lines at the top level.
  void Seat(const std::string& name, const std::string& agent,
            const std::vector<std::string>& args = {},
            const std::string& more = "", int per_hour = 3600) {
    Stack::Seat(name, {.command = Agent(agent),
                       .args = args,
                       .more = more,
                       .per_hour = per_hour});
  }
#endif
  // `truvel send` as the user runs it; its exit status, stdout in *out.
  int Send(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> a{"send", "--socket", sock};
    a.insert(a.end(), args.begin(), args.end());
    Ran r = Cli("truvel", a);
    *out = r.out;
    return r.status;
  }
};

}  // namespace truvel::testkit
