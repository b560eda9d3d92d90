// `truvel-runtime import` as a user runs it, against the real `truvel
// daemon`: the turns land in the archive, the seat's thread is bound in the
// journal (no runtime) or through a runtime's control socket, and a second
// import adds nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "daemonclient/client.h"
#include "journal/journal.h"
#include "kit/fake_control.h"
#include "kit/wait.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

namespace dc = truvel::daemonclient;
using truvel::Context;

const std::string kBinDir = std::string(TRUVEL_BINARY_DIR) + "/src/app/";

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Starts `prog` with `args`, its output in <dir>/<name>.out and .err, the
// environment with `env` replacing or adding variables.
pid_t spawn(const std::string& dir, const std::string& name,
            const std::string& prog, const std::vector<std::string>& args,
            const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir + "/" + name + ".out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/" + name + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argvS{kBinDir + prog};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS;
  for (char** e = environ; *e; e++) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('=') + 1);
    bool replaced = false;
    for (const auto& x : env) replaced |= x.starts_with(key);
    if (!replaced) envS.push_back(kv);
  }
  envS.insert(envS.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argvS[0].c_str(), &fa, nullptr, argv.data(),
                       envp.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << argvS[0];
  return rc == 0 ? pid : -1;
}

struct Ran {
  int status;
  std::string out, err;
};

class ImportE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/e2e-import-XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/run/d.sock";
    std::filesystem::create_directories(dir_ + "/seats");
    std::filesystem::create_directories(dir_ + "/ws");
    std::string agy = dir_ + "/bin/agy";
    std::filesystem::create_directories(dir_ + "/bin");
    std::ofstream(agy) << "#!/bin/sh\n";
    chmod(agy.c_str(), 0755);
    std::string seat = dir_ + "/seats/s.yaml";
    std::ofstream(seat) << "version: 1\nseat: s\nscope: demo\ndriver:\n"
                           "  kind: acp\n  command: "
                        << agy << "\nworkspace: " << dir_ << "/ws\n";
    chmod(seat.c_str(), 0644);

    daemon_ = spawn(dir_, "daemon", "truvel",
                    {"daemon", "--socket", socket_, "--data", dir_ + "/data"},
                    {});
    ASSERT_GT(daemon_, 0);
    dc::Client c = dc::New(socket_);
    ASSERT_TRUE(truvel::testkit::Eventually(
        [&] { return bool(c.Status(Context())); }, 30s))
        << slurp(dir_ + "/daemon.err");
  }
  void TearDown() override {
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      int st;
      waitpid(daemon_, &st, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // Writes the conversation's transcript in the agent's own folder.
  void Conversation(const std::string& id, const std::string& text) {
    std::string logs = dir_ + "/home/.gemini/antigravity-cli/brain/" + id +
                       "/.system_generated/logs";
    std::filesystem::create_directories(logs);
    std::ofstream(logs + "/transcript.jsonl") << text;
  }

  Ran Import(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"import", "--config-dir", dir_ + "/seats",
                                  "--socket", socket_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string name = "import" + std::to_string(++runs_);
    pid_t pid = spawn(dir_, name, "truvel-runtime", args,
                      {"HOME=" + dir_ + "/home",
                       "XDG_STATE_HOME=" + dir_ + "/state",
                       "XDG_RUNTIME_DIR=" + dir_ + "/xrun"});
    int st = 0;
    if (pid > 0) waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1,
            slurp(dir_ + "/" + name + ".out"),
            slurp(dir_ + "/" + name + ".err")};
  }

  std::string dir_, socket_;
  pid_t daemon_ = -1;
  int runs_ = 0;
};

const char kTranscript[] =
    R"({"step_index":0,"source":"USER_EXPLICIT","type":"USER_INPUT","content":"<USER_REQUEST>\n  plan the trip\n</USER_REQUEST>\n<ADDITIONAL_METADATA>cwd</ADDITIONAL_METADATA>","created_at":"2025-02-01T09:00:00Z"})"
    "\n"
    R"({"step_index":1,"type":"RUN_COMMAND","content":"ls"})"
    "\n"
    R"({"step_index":2,"source":"MODEL","type":"PLANNER_RESPONSE","content":"Day one: the coast.","created_at":"2025-02-01T09:00:07.5Z"})"
    "\n";

TEST_F(ImportE2E, ImportBindsInTheJournalAndAddsNothingTwice) {
  Conversation("trip-2025", kTranscript);
  Ran first = Import({"s", "trip-2025"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "imported 2 turns of conversation trip-2025 (2 new, 0 already "
            "there) to truvel-sessions session trip-2025\n"
            "seat s: thread trip-2025 resumes it (bound in the journal); "
            "continue with: truvel-runtime attach s --thread trip-2025\n");
  EXPECT_EQ(first.err, "");

  dc::SessionsGetRequest get;
  get.SessionID = "trip-2025";
  get.All = true;
  auto h = dc::New(socket_).SessionsGet(Context(), get);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->Session.Seat, "s");
  ASSERT_EQ(h->Turns.size(), 2u);
  EXPECT_EQ(h->Turns[0].Seq, 0);
  EXPECT_EQ(h->Turns[0].Role, "user");
  EXPECT_EQ(h->Turns[0].Body, "plan the trip");
  EXPECT_EQ(h->Turns[0].At, truvel::FromUnix(1738400400));
  EXPECT_EQ(h->Turns[1].Seq, 1);
  EXPECT_EQ(h->Turns[1].Role, "assistant");
  EXPECT_EQ(h->Turns[1].Body, "Day one: the coast.");
  EXPECT_EQ(truvel::DumpCompact(h->Turns[1].Meta),
            R"({"format":"antigravity","source":"import","step":2})");

  {
    auto j = truvel::journal::Journal::Open(dir_ + "/state/truvel/runtime",
                                            "s");
    ASSERT_TRUE(j) << j.error().message();
    EXPECT_EQ((*j)->ResumeID("trip-2025"), "trip-2025");
    auto a = (*j)->ArchiveOf("trip-2025");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ID, "trip-2025");
    EXPECT_EQ(a->Next, 2);
  }

  Ran again = Import({"--json", "s", "trip-2025"});
  ASSERT_EQ(again.status, 0) << again.err;
  std::string file = dir_ +
                     "/home/.gemini/antigravity-cli/brain/trip-2025/"
                     ".system_generated/logs/transcript.jsonl";
  EXPECT_EQ(again.out,
            R"({"seat":"s","conversation":"trip-2025","file":")" + file +
                R"(","turns":2,"session":"trip-2025","inserted":0,"duplicates":2,"thread":"trip-2025","bound":"journal"})"
                "\n");
  auto h2 = dc::New(socket_).SessionsGet(Context(), get);
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->Turns.size(), 2u);
}

TEST_F(ImportE2E, ImportBindsThroughARunningRuntime) {
  truvel::testkit::FakeBackend backend("s");
  std::string control = dir_ + "/xrun/truvel/runtime.sock";  // the default
  truvel::testkit::TestControlServer srv(control, &backend);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  Conversation("trip-2026", kTranscript);
  Ran r = Import({"--latest", "s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(bound in the runtime)"), std::string::npos) << r.out;
  auto b = backend.bindings();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].Binding.Thread, "trip-2026");
  EXPECT_EQ(b[0].Binding.Resume, "trip-2026");
  EXPECT_EQ(b[0].Binding.Archive, "trip-2026");
  EXPECT_EQ(b[0].Binding.ArchiveSeq, 2);
  EXPECT_FALSE(truvel::Lstat(dir_ + "/state/truvel/runtime/s.jsonl"));
}

}  // namespace
