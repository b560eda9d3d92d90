// The state folder failing under a running runtime: full, then read-only.
// A journal that cannot be written holds its message (no delivery spent
// faster than the retry delays); a seat whose journal cannot be opened is
// retried; both come right by themselves once the fault clears. The folder
// is a small tmpfs of the test's own, so this needs mount(2) (root).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "message_stack.h"

namespace truvel::e2e {
namespace {

using testkit::Count;

class StateFaults : public Stack {
 protected:
  void SetUp() override {
    testkit::StackTest::SetUp();
    state = dir + "/state/truvel/runtime";
    std::filesystem::create_directories(state);
    if (::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=256k,mode=0700") !=
        0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted = true;
  }
  void TearDown() override {
    testkit::StackTest::TearDown();
    if (mounted) ::umount2(state.c_str(), MNT_DETACH);
  }
  // Fills the folder until the disk is full.
  void Fill() {
    std::ofstream f(state + "/filler", std::ios::binary);
    std::string block(4096, 'x');
    while (f.write(block.data(), std::streamsize(block.size()))) f.flush();
  }
  void Remount(unsigned long flags) {
    ASSERT_EQ(::mount(nullptr, state.c_str(), nullptr, MS_REMOUNT | flags,
                      "size=256k,mode=0700"),
              0)
        << std::strerror(errno);
  }
  std::string state;
  bool mounted = false;
};

TEST_F(StateFaults, AFullDiskHoldsTheMessageUntilThereIsRoom) {
  StartDaemon();
  Seat("full", "answer.sh", {});
  StartRuntime();
  ASSERT_TRUE(testkit::Eventually(
      [&] { return Count(RuntimeLog(), "msg=\"seat session open\"") > 0; },
      60s));
  Fill();
  Publish("full", "f-1", "hello");
  ASSERT_TRUE(testkit::Eventually(
      [&] { return Count(RuntimeLog(), "msg=\"journal write failed\"") > 0; },
      60s));
  // Held for the first retry delay (10 s), then handed back once.
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        return Count(RuntimeLog(),
                     "msg=\"the journal cannot be written: "
                     "handing the message back\"") > 0;
      },
      60s));
  EXPECT_EQ(Count(RuntimeLog(), "delivered=3"), 0u) << RuntimeLog();
  std::filesystem::remove(state + "/filler");
  ASSERT_TRUE(
      testkit::Eventually([&] { return !Answers("full").empty(); }, 60s));
  auto answers = Answers("full");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].subject, "seats.local.full.done");
  EXPECT_EQ(StopRuntime(), 0);
}

TEST_F(StateFaults, ASeatOpensOnceItsFolderIsWritableAgain) {
  StartDaemon();
  Seat("ro", "answer.sh", {});
  Remount(MS_RDONLY);
  StartRuntime();
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        return Count(RuntimeLog(),
                     "msg=\"seat cannot be made yet: retrying\"") >= 2;
      },
      60s));
  EXPECT_EQ(Count(RuntimeLog(), "msg=\"seat session open\""), 0u);
  Remount(0);
  ASSERT_TRUE(testkit::Eventually(
      [&] { return Count(RuntimeLog(), "msg=\"seat session open\"") > 0; },
      60s));
  Publish("ro", "r-1", "hello");
  ASSERT_TRUE(testkit::Eventually([&] { return !Answers("ro").empty(); }, 60s));
  EXPECT_EQ(StopRuntime(), 0);
}

}  // namespace
}  // namespace truvel::e2e
