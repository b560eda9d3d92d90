// `truvel-runtime attach` with piped input, as a script runs it: the real
// binary against a control server that this test runs with a scripted
// seat behind it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "e2e/attach_fake_seat.h"
#include "kit/fake_control.h"
#include "kit/process.h"

namespace {

using namespace std::chrono_literals;
using truvel::testkit::EchoBackend;
using truvel::testkit::Ran;
using truvel::testkit::TestControlServer;

// Runs `script` with /bin/sh, $RT naming truvel-runtime, and waits for it
// (killing it after a generous limit).
Ran sh(const std::string& script) {
  // RT is set as a shell variable in front of the script, so scripts can write $RT for the binary.
  Ran r = truvel::testkit::Run(
      "/bin/sh",
      {"-c", "RT=" + truvel::testkit::Binary("truvel-runtime") + "; " + script},
      {}, 60s);
  if (r.status < 0) ADD_FAILURE() << "attach did not end: " << script;
  return r;
}

// Every test gets a new folder, socket and backend, which is why turn and permission numbers start
// at 1 in each.
class AttachPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/attach-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
    sock_ = dir_ + "/run/runtime.sock";
    // The server keeps using backend_ through this pointer; backend_ is declared before server_
    // and so outlives it.
    server_ = std::make_unique<TestControlServer>(sock_, &backend_);
    ASSERT_TRUE(server_->ok()) << server_->error().message();
  }
  void TearDown() override {
    // The server goes first, since its socket lies in the folder removed next.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // `input` piped into attach with `args` (after the control socket).
  Ran attach(const std::string& input, const std::string& args) {
    // `input` passes through single quotes and then serves as printf's format, so `\\n` in a test
    // becomes a line feed, and a quote or a percent sign would not arrive as written.
    return sh("printf '" + input + "' | $RT attach " + args +
              " --control-socket " + sock_);
  }

  std::string dir_, sock_;
  EchoBackend backend_;
  std::unique_ptr<TestControlServer> server_;
};

// What attach writes to standard error with the default thread; the session shows as "-" when no
// --resume is given.
const char kGreeting[] =
    "attached to seat echo (driver exec, thread local, session -; the seat is "
    "idle, its daemon session open)\n";

TEST_F(AttachPipe, APipedPromptPrintsTheAnswerAndExitsZero) {
  Ran r = attach("hello\\n", "echo");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kGreeting);
  EXPECT_EQ(r.out,
            ">> local-1 (yours, thread local)\n"
            "echo from echo: hello\n"
            "<< local-1 done\n"
            "   . detached\n");
}

TEST_F(AttachPipe, ResumeBindsTheThreadFirst) {
  // With no input at all attach still greets and exits with 0. The session it prints is the
  // --resume value that the backend returned in its reply.
  Ran r = attach("", "echo --thread conv --resume 9f2c-11");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "attached to seat echo (driver exec, thread conv, session 9f2c-11; "
            "the seat is idle, its daemon session open)\n");
}

TEST_F(AttachPipe, PromptsRunOneAfterTheOtherAndAFailureCounts) {
  // The blank line makes no turn, so "third" is local-3. "  fail  " has to reach the seat trimmed,
  // as only the exact text "fail" makes it fail. That failure does not stop the prompts after it
  // but turns the exit status into 1.
  Ran r = attach("first\\n\\n  fail  \\nthird\\n", "echo --thread t1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "attached to seat echo (driver exec, thread t1, session -; the "
            "seat is idle, its daemon session open)\n"
            "truvel-runtime: 1 of this client's turns failed\n");
  // Each prompt went only after the turn before it had finished: none
  // waited behind another.
  EXPECT_EQ(r.out,
            ">> local-1 (yours, thread t1)\n"
            "echo from echo: first\n"
            "<< local-1 done\n"
            ">> local-2 (yours, thread t1)\n"
            "<< local-2 failed: exit status 1\n"
            ">> local-3 (yours, thread t1)\n"
            "echo from echo: third\n"
            "<< local-3 done\n"
            "   . detached\n");
}

TEST_F(AttachPipe, APipedAnswerSettlesAPermissionQuestion) {
  // "maybe" chooses nothing and keeps the question; "Y" allows once.
  Ran r = attach("ask write notes.txt\\nmaybe\\nY\\n", "echo");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            ">> local-1 (yours, thread local)\n"
            "?? local-1 asks to run write_file (edit)\n"
            "   input: write notes.txt\n"
            "   [1] Allow once (allow_once)  [2] Reject (reject_once)\n"
            "   answer: y (allow once), n (reject), or a number\n"
            "   . a permission waits: answer y (allow once), n (reject), or "
            "the number of an option\n"
            "   . permission perm-1: allow_once\n"
            "   [permission] write_file (edit): allow_once\n"
            "done: write notes.txt\n"
            "<< local-1 end_turn\n"
            "   . detached\n");
  ASSERT_EQ(backend_.subs().size(), 1u);
  // The seat got exactly one answer, so "maybe" was dealt with in the client and never sent on.
  EXPECT_EQ(backend_.subs()[0]->permits(),
            std::vector<std::string>{"perm-1=allow_once"});
}

TEST_F(AttachPipe, JSONModePrintsEveryEventAndNoGreeting) {
  Ran r = attach("hello\\n", "echo --json");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> types;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    auto j = truvel::ParseJson(l);
    ASSERT_TRUE(j.has_value()) << l;
    types.push_back((*j)["type"].get<std::string>());
  }
  // An echoed turn has no chunks, so these four are the whole stream. The "detached" line of the
  // plain mode must not show up either, because every line has to parse as JSON.
  EXPECT_EQ(types, (std::vector<std::string>{"attached", "turn.queued",
                                             "turn.started", "turn.finished"}));
  // Looks at the raw text because this also pins the order of the keys, type before time.
  EXPECT_TRUE(r.out.starts_with(R"({"type":"attached","time":")")) << r.out;
}

// The first case is turned down by EchoBackend::Attach behind a running server; in the second
// there is no socket to connect to. Both leave standard output empty.
TEST_F(AttachPipe, RefusalsEndAtOnce) {
  struct Case {
    std::string script;
    int code;
    std::string err;
  } cases[] = {
      {"$RT attach nope --control-socket " + sock_ + " </dev/null", 1,
       "truvel-runtime: attach nope: no seat \"nope\" runs in this runtime (it "
       "runs: echo)\n"},
      {"$RT attach echo --control-socket " + dir_ + "/none.sock </dev/null", 1,
       "truvel-runtime: truvel-runtime is not running here (start it with "
       "`truvel-runtime run` or `truvel-runtime service install --now`) (" +
           dir_ + "/none.sock: no socket)\n"},
  };
  for (const auto& c : cases) {
    Ran r = sh(c.script);
    EXPECT_EQ(r.status, c.code) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_EQ(r.out, "") << c.script;
  }
}

// A seat may stand before all the flags or after all of them. With `--control-socket $S echo
// --json` a flag follows a seat that already came after flags, which is refused like a missing or
// a second seat, with status 2.
TEST_F(AttachPipe, TheSeatIsOneWordBeforeOrAfterTheFlags) {
  // $S is the control socket.
  struct Case {
    std::string args;
    int code;
  } cases[] = {
      {"--thread t --control-socket $S echo", 0},
      {"echo --thread t --control-socket $S", 0},
      {"--control-socket $S", 2},
      {"echo --control-socket $S extra", 2},
      {"--control-socket $S a b", 2},
      {"--control-socket $S echo --json", 2},
  };
  for (const auto& c : cases) {
    // S is a shell variable, so $S in the arguments is expanded by the shell. Input from /dev/null
    // ends at once, which leaves only the detached line on standard output when the arguments are
    // accepted.
    Ran r = sh("S=" + sock_ + "; $RT attach " + c.args + " </dev/null");
    EXPECT_EQ(r.status, c.code) << c.args << "\n" << r.err;
    if (c.code == 2) {
      // Compares only the beginning, up to the blank line, so what is printed after it may change
      // freely.
      EXPECT_TRUE(r.err.starts_with(
          "truvel-runtime: attach takes one seat: truvel-runtime attach "
          "<seat> [--thread ID] [--resume SESSION]\n\n"))
          << r.err;
    } else {
      EXPECT_EQ(r.out, "   . detached\n");
    }
  }
}

}  // namespace
