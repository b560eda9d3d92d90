// One writer per seat journal, with real processes: a second runtime on the
// same seats leaves the first one's seat, its worker and its message alone,
// and import never writes a journal that a runtime holds open, whether or
// not that runtime answers on the control socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "control/client.h"
#include "journal/journal.h"
#include "kit/stack_fixture.h"

using namespace std::chrono_literals;

namespace {

using truvel::testkit::Eventually;
using truvel::testkit::FileText;
using truvel::testkit::Process;
using truvel::testkit::Ran;

class JournalLockE2E : public truvel::testkit::StackTest {
 protected:
  void TearDown() override {
    if (HasFailure() && second) {
      std::cerr << "---- second runtime log\n" << second->Err();
    }
    second.reset();
    StackTest::TearDown();
  }

  // Another `truvel-runtime run` on the stack's daemon and state folder,
  // reading the seats of `seats`, serving no control socket.
  void StartSecond(const std::string& seats) {
    second = StartCli("truvel-runtime",
                      {"run", "--config-dir", seats, "--socket", sock,
                       "--no-control", "--log-level", "debug"});
    ASSERT_TRUE(second->ok());
  }

  std::string journal(const std::string& seat) const {
    return dir + "/state/truvel/runtime/" + seat + ".jsonl";
  }
  ino_t inode(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
  std::string heldBy(const std::string& seat, pid_t pid) const {
    return "journal " + journal(seat) + ": held by another process (pid " +
           std::to_string(pid) + ")";
  }

  std::unique_ptr<Process> second;
};

TEST_F(JournalLockE2E, ASecondRuntimeLeavesTheFirstOnesSeatAlone) {
  // Notes its start and its pid, and holds its turn until gate/go exists.
  std::string holder =
      WriteScript("hold.sh",
                  "#!/bin/sh\ncat >/dev/null\n"
                  "echo \"start $TRUVEL_MSG_ID $$\" >>\"$1/order\"\n"
                  "while [ ! -e \"$1/go\" ]; do sleep 0.05; done\n"
                  "echo \"end $TRUVEL_MSG_ID\" >>\"$1/order\"\n"
                  "printf '{\"kind\":\"done\",\"text\":\"answer to %s\"}\\n' "
                  "\"$TRUVEL_MSG_ID\"\n");
  std::filesystem::create_directories(dir + "/gate");
  Stack::Seat("held", {.command = holder, .args = {dir + "/gate"}});
  StartDaemon();
  StartRuntime();
  Publish("held", "m1", "hello");
  std::string started;
  ASSERT_TRUE(Eventually(
      [&] {
        started = FileText(dir + "/gate/order");
        return started.ends_with("\n");
      },
      60s))
      << RuntimeLog();
  ASSERT_TRUE(started.starts_with("start m1 ")) << started;
  const pid_t worker = std::stoi(started.substr(9));

  // The second runtime reads the same seat, and one of its own.
  std::filesystem::create_directories(dir + "/seats2");
  std::filesystem::copy_file(dir + "/seats/held.yaml",
                             dir + "/seats2/held.yaml");
  Seat("solo", "answer.sh");
  std::filesystem::rename(dir + "/seats/solo.yaml", dir + "/seats2/solo.yaml");
  StartSecond(dir + "/seats2");
  Publish("solo", "s1", "and you?");
  ASSERT_TRUE(Eventually([&] { return Answers("solo").size() == 1; }, 60s))
      << second->Err();
  ASSERT_TRUE(Eventually(
      [&] {
        return second->Err().find(heldBy("held", runtime->pid())) !=
               std::string::npos;
      },
      60s))
      << second->Err();

  // The first runtime's worker still runs, and finishes its turn.
  EXPECT_EQ(::kill(worker, 0), 0);
  std::ofstream(dir + "/gate/go").close();
  ASSERT_TRUE(Eventually([&] { return Answers("held").size() == 1; }, 60s))
      << RuntimeLog();
  EXPECT_EQ(StopRuntime(), 0);
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(60s), 0);

  EXPECT_EQ(Answers("held").size(), 1u);
  EXPECT_EQ(FileText(dir + "/gate/order"), started + "end m1\n");
  auto steps = JournalSteps("held", "m1");
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), "acked");
}

TEST_F(JournalLockE2E, ImportNeverWritesAJournalARuntimeHolds) {
  Seat("s", "answer.sh");
  Seat("t", "answer.sh");
  std::filesystem::create_directories(dir + "/seats-t");
  std::filesystem::rename(dir + "/seats/t.yaml", dir + "/seats-t/t.yaml");
  const std::string logs = dir +
                           "/home/.gemini/antigravity-cli/brain/conv-lock1/"
                           ".system_generated/logs";
  std::filesystem::create_directories(logs);
  std::ofstream(logs + "/transcript.jsonl")
      << R"({"step_index":0,"type":"USER_INPUT","content":"hi","created_at":"2025-01-01T00:00:00Z"})"
         "\n"
         R"({"step_index":1,"type":"PLANNER_RESPONSE","content":"hello"})"
         "\n";
  auto import = [&] {
    return Cli("truvel-runtime",
               {"import", "--config-dir", dir + "/seats", "--socket", sock,
                "--format", "antigravity", "s", "conv-lock1"},
               {"HOME=" + dir + "/home"});
  };
  const std::string unbound =
      "truvel-runtime: the turns are in truvel-sessions, but the seat's "
      "thread is not bound: ";

  StartDaemon();
  StartRuntime();  // seat s, no control socket
  Publish("s", "m1", "hello");
  // Settled, so that nothing more comes to the journal meanwhile.
  ASSERT_TRUE(Eventually(
      [&] {
        auto steps = JournalSteps("s", "m1");
        return !steps.empty() && steps.back() == "acked";
      },
      60s));
  const ino_t ino = inode(journal("s"));
  const std::string text = FileText(journal("s"));

  // No runtime answers on the control socket, but one holds the journal.
  Ran alone = import();
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.err, unbound + "a runtime serves seat s (" +
                           heldBy("s", runtime->pid()) +
                           "), but none answers on " + ControlSocket() +
                           ": name its control socket with --control-socket, "
                           "or stop it and import again\n");
  EXPECT_EQ(inode(journal("s")), ino);
  EXPECT_EQ(FileText(journal("s")), text);

  // A runtime answers there, but runs only seat t.
  second =
      StartCli("truvel-runtime", {"run", "--config-dir", dir + "/seats-t",
                                  "--socket", sock, "--log-level", "debug"});
  ASSERT_TRUE(Eventually(
      [&] {
        // Its seat is entered before its session opens.
        auto c = truvel::control::Dial(truvel::Context(), ControlSocket());
        return c.has_value() && OpenSeats().contains("t");
      },
      60s))
      << second->Err();
  Ran other = import();
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err,
            unbound +
                "no seat \"s\" runs in this runtime (it runs: t); "
                "another runtime serves seat s (" +
                heldBy("s", runtime->pid()) +
                "): name its control socket with --control-socket\n");
  EXPECT_EQ(inode(journal("s")), ino);
  EXPECT_EQ(FileText(journal("s")), text);

  // Once the seat's runtime is gone, its journal takes the binding.
  EXPECT_EQ(StopRuntime(), 0);
  Ran bound = import();
  ASSERT_EQ(bound.status, 0) << bound.err;
  EXPECT_NE(bound.out.find("(bound in the journal)"), std::string::npos)
      << bound.out;
  auto j = truvel::journal::Journal::Open(dir + "/state/truvel/runtime", "s");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ((*j)->ResumeID("conv-lock1"), "conv-lock1");
}

}  // namespace
