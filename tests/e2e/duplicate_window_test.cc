// A seat whose ack wait outlasts the daemon's duplicate window would, after
// a crash, have its kept answer stored twice: the daemon refuses its
// session, and the runtime says why and keeps trying.
#include <gtest/gtest.h>

#include <string>

#include "message_stack.h"

namespace truvel::e2e {
namespace {

using testkit::Count;

using DuplicateWindow = Stack;

TEST_F(DuplicateWindow, ASeatWhoseAckWaitOutlastsItGetsNoSession) {
  StartDaemon({"--ack-wait", "30s", "--duplicate-window", "4m"});
  WriteSeat("long",
            "version: 1\nseat: long\nscope: test\n"
            "driver:\n  kind: exec\n  command: /bin/cat\n"
            "workspace: " +
                dir + "/ws\nack_wait: 5m\n");
  Seat("short", "answer.sh");
  StartRuntime();
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        return Count(RuntimeLog(),
                     "ack_wait 5m exceeds the daemon's duplicate window "
                     "4m") > 0;
      },
      60s))
      << RuntimeLog();
  // The other seat is served all the same.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return Count(RuntimeLog(), "msg=\"seat session open\"") > 0; },
      60s));
  EXPECT_EQ(Count(RuntimeLog(), "msg=\"seat session open\""), 1u);
  EXPECT_EQ(StopRuntime(), 0);
}

}  // namespace
}  // namespace truvel::e2e
