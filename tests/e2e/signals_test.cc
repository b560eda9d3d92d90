// The runtime's signals as a user sends them: a hangup reads the seats
// again and the runtime goes on; SIGTERM then ends it drained.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "message_stack.h"

namespace truvel::e2e {
namespace {

using testkit::Count;

using Signals = Stack;

TEST_F(Signals, HangupReloadsAndTermDrainsAndSaysOffline) {
  StartDaemon();
  Seat("hup", "answer.sh", {});
  StartRuntime();
  ASSERT_TRUE(testkit::Eventually(
      [&] { return Count(RuntimeLog(), "msg=\"seat session open\"") > 0; },
      60s));
  runtime->Signal(SIGHUP);
  ASSERT_TRUE(testkit::Eventually(
      [&] { return Count(RuntimeLog(), "msg=\"seats reloaded\"") > 0; }, 60s))
      << RuntimeLog();
  EXPECT_EQ(Count(RuntimeLog(), "msg=\"seat closed\""), 0u);
  runtime->Signal(SIGTERM);
  EXPECT_EQ(runtime->Wait(60s), 0) << RuntimeLog();
  runtime.reset();
  auto status = Read("seats.local.hup.status");
  ASSERT_FALSE(status.empty());
  EXPECT_NE(status.back().data.find("\"state\":\"offline\""), std::string::npos)
      << status.back().data;
  EXPECT_EQ(Count(RuntimeLog(), "msg=\"seat closed\""), 1u);
  EXPECT_EQ(Count(RuntimeLog(), "msg=\"supervisor stopped\""), 1u);
}

}  // namespace
}  // namespace truvel::e2e
