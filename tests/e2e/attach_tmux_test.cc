// `truvel-runtime attach` on a real terminal: tmux runs it in a pane, the
// test types with send-keys and reads the screen with capture-pane, as a
// person would see it. Skipped where tmux is not installed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/attach_fake_seat.h"
#include "kit/fake_control.h"
#include "kit/process.h"
#include "kit/wait.h"

namespace {

using namespace std::chrono_literals;
using truvel::testkit::EchoBackend;
using truvel::testkit::Eventually;
using truvel::testkit::TestControlServer;

const std::string kRuntime = truvel::testkit::Binary("truvel-runtime");

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

bool haveTmux() { return run("command -v tmux") != ""; }

std::vector<std::string> rows(const std::string& screen) {
  std::vector<std::string> out;
  std::istringstream in(screen);
  for (std::string l; std::getline(in, l);) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out.push_back(l);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

class AttachTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    char tmpl[] = "/tmp/attach-tmux-XXXXXX";
    dir_ = mkdtemp(tmpl);
    sock_ = dir_ + "/run/runtime.sock";
    server_ = std::make_unique<TestControlServer>(sock_, &backend_);
    ASSERT_TRUE(server_->ok()) << server_->error().message();
    // After attach ends the pane shows its status and whether the terminal
    // was given back with line editing and echo.
    std::ofstream(dir_ + "/pane.sh")
        << "#!/bin/sh\n"
        << "trap : INT\n"  // Ctrl+C is for attach; the pane's shell stays
        << "\"$RT\" attach \"$@\" --control-socket \"$S\"\n"
        << "echo \"status=$?\"\n"
        << "stty -a | tr ' ;' '\\n\\n' | grep -E -x -e '-?(icanon|echo)' | "
           "tr '\\n' ' '; echo\n"
        << "exec sleep 600\n";
    chmod((dir_ + "/pane.sh").c_str(), 0755);
    // No user configuration: the screen is what attach drew.
    tmux_ = "TERM=xterm tmux -f /dev/null -S " + dir_ + "/tmux.sock";
  }
  void TearDown() override {
    if (!tmux_.empty()) run(tmux_ + " kill-server");
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void start(const std::string& args, const std::string& env = "NO_COLOR=1") {
    std::string out = run(tmux_ + " new-session -d -x 80 -y 30 'env " + env +
                          " RT=" + kRuntime + " S=" + sock_ + " " + dir_ +
                          "/pane.sh " + args + "'");
    ASSERT_EQ(out, "");
  }
  // The screen with wrapped rows joined (-J), unless told otherwise.
  std::string screen(const std::string& flags = "-J") {
    return run(tmux_ + " capture-pane -p " + flags);
  }
  void keys(const std::string& k) { run(tmux_ + " send-keys " + k); }
  // Waits until the screen holds `text`; returns the screen.
  std::string waitFor(const std::string& text,
                      const std::string& flags = "-J") {
    std::string s;
    bool ok = Eventually(
        [&] {
          s = screen(flags);
          return s.find(text) != std::string::npos;
        },
        30s);
    EXPECT_TRUE(ok) << "waiting for: " << text << "\nscreen:\n" << s;
    return s;
  }

  std::string dir_, sock_, tmux_;
  EchoBackend backend_;
  std::unique_ptr<TestControlServer> server_;
};

TEST_F(AttachTmux, PromptAnswerPermissionAndDetach) {
  start("echo");
  std::string s = waitFor("run on.\n>");
  EXPECT_EQ(rows(s), (std::vector<std::string>{
                         "attached to seat echo (driver exec, thread local, "
                         "session -; the seat is idle, its daemon session "
                         "open)",
                         "Type a prompt and press Enter. Ctrl+D or Ctrl+C "
                         "detaches; the seat and its agent run on.",
                         ">"}));

  keys("hello Enter");
  s = waitFor("<< local-1 done");
  EXPECT_EQ(rows(s), (std::vector<std::string>{
                         rows(s)[0], rows(s)[1], "> hello",
                         ">> local-1 (yours, thread local)",
                         "echo from echo: hello", "<< local-1 done", ">"}));

  // NO_COLOR is set: no colour on the screen.
  EXPECT_EQ(screen("-e -J").find("\x1b["), std::string::npos);

  keys("'ask write notes.txt' Enter");
  s = waitFor("answer: y");
  keys("maybe Enter");
  waitFor("a permission waits");
  keys("y Enter");
  s = waitFor("<< local-2 end_turn");
  std::vector<std::string> r = rows(s);
  std::vector<std::string> tail(r.begin() + 6, r.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{
                "> ask write notes.txt", ">> local-2 (yours, thread local)",
                "?? local-2 asks to run write_file (edit)",
                "   input: write notes.txt",
                "   [1] Allow once (allow_once)  [2] Reject (reject_once)",
                "   answer: y (allow once), n (reject), or a number", "> maybe",
                "   . a permission waits: answer y (allow once), n "
                "(reject), or the number of an option",
                "> y", "   . permission perm-1: allow_once",
                "   [permission] write_file (edit): allow_once",
                "done: write notes.txt", "<< local-2 end_turn", ">"}))
      << s;
  ASSERT_EQ(backend_.subs().size(), 1u);
  EXPECT_EQ(backend_.subs()[0]->permits(),
            std::vector<std::string>{"perm-1=allow_once"});

  keys("C-d");
  s = waitFor("icanon");
  r = rows(s);
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r[r.size() - 3], "   . detached");
  EXPECT_EQ(r[r.size() - 2], "status=0");
  EXPECT_EQ(r[r.size() - 1], "icanon echo");
}

TEST_F(AttachTmux, EditingResizingAndInterrupt) {
  start("echo --thread t");
  waitFor("run on.\n>");
  // Backspace and Ctrl+U edit the line; an arrow key is ignored.
  keys("'helo' BSpace BSpace 'lo wor' Left C-u 'hi there' Enter");
  std::string s = waitFor("<< local-1 done");
  EXPECT_NE(s.find("> hi there\n"), std::string::npos) << s;
  EXPECT_NE(s.find("echo from echo: hi there\n"), std::string::npos) << s;

  // A half-typed line survives a resize whole and once.
  keys("'draft words'");
  waitFor("> draft words");
  run(tmux_ + " resize-window -x 30 -y 30");
  Eventually(
      [&] { return run(tmux_ + " display -p '#{pane_width}'") == "30\n"; });
  s = screen();
  std::vector<std::string> r = rows(s);
  EXPECT_EQ(r.back(), "> draft words") << s;
  size_t n = 0;
  for (size_t at = 0; (at = s.find("draft", at)) != std::string::npos; ++at)
    n++;
  EXPECT_EQ(n, 1u) << s;

  // So does one that the narrower terminal has to re-wrap.
  // A long line shows its tail, the row's width less the prompt and one.
  std::string typed = "draft words and then some more words to make it long";
  keys("' and then some more words to make it long'");
  waitFor("> " + typed.substr(typed.size() - 27));
  run(tmux_ + " resize-window -x 20 -y 30");
  Eventually(
      [&] { return run(tmux_ + " display -p '#{pane_width}'") == "20\n"; });
  std::string want = "> " + typed.substr(typed.size() - 17);
  EXPECT_TRUE(Eventually([&] { return rows(screen("")).back() == want; }))
      << screen("");
  // Nothing of the line as it was drawn before is left above it.
  r = rows(screen(""));
  auto done = std::find(r.begin(), r.end(), "<< local-1 done");
  ASSERT_NE(done, r.end());
  EXPECT_EQ(std::vector<std::string>(done + 1, r.end()),
            std::vector<std::string>{want});

  // Ctrl+C detaches at once and succeeds; the terminal is given back.
  keys("C-c");
  s = waitFor("icanon");
  r = rows(s);
  EXPECT_EQ(r[r.size() - 3], "   . detached") << s;
  EXPECT_EQ(r[r.size() - 2], "status=0");
  EXPECT_EQ(r[r.size() - 1], "icanon echo");
}

TEST_F(AttachTmux, WideCharactersTakeTwoColumnsAndAreErasedWhole) {
  // A UTF-8 terminal, eight columns wide: "> " and three columns of room.
  tmux_ = "LC_ALL=C.UTF-8 " + tmux_ + " -u";
  start("echo", "NO_COLOR=1 LC_ALL=C.UTF-8");
  waitFor("run on.");
  run(tmux_ + " resize-window -x 8 -y 30");
  Eventually(
      [&] { return run(tmux_ + " display -p '#{pane_width}'") == "8\n"; });
  auto wide = [](const std::string& row) {
    return row.find("日") != std::string::npos ||
           row.find("本") != std::string::npos ||
           row.find("語") != std::string::npos ||
           row.find("文") != std::string::npos;
  };
  keys("'日本語文'");
  // The tail that fits in five columns: two wide characters, on one row.
  EXPECT_TRUE(Eventually([&] { return rows(screen("")).back() == "> 語文"; }))
      << screen("");
  std::vector<std::string> r = rows(screen(""));
  EXPECT_EQ(std::count_if(r.begin(), r.end(), wide), 1) << screen("");
  keys("BSpace BSpace BSpace BSpace");
  EXPECT_TRUE(Eventually([&] { return rows(screen("")).back() == ">"; }))
      << screen("");
  r = rows(screen(""));
  EXPECT_EQ(std::count_if(r.begin(), r.end(), wide), 0) << screen("");
  keys("C-c");
  waitFor("status=0");
}

TEST_F(AttachTmux, LongAnswersWrapAndColoursNeedATerminalWithoutNoColor) {
  start("echo", "TRUVEL_X=1");
  waitFor("run on.\n>");
  keys("'long 40' Enter");
  // -J joins rows that the terminal wrapped: the whole answer is there.
  std::string s = waitFor("<< local-1 end_turn", "-J");
  std::string all;
  for (int i = 0; i < 40; i++) all += "word" + std::to_string(i) + " ";
  EXPECT_NE(s.find(all + "end."), std::string::npos) << s;
  // On its own rows the answer is wrapped at the 80 columns, not cut.
  for (const auto& row : rows(screen(""))) EXPECT_LE(row.size(), 80u);
  std::string coloured = screen("-e -J");
  EXPECT_NE(coloured.find("\x1b[32m<< local-1 end_turn"), std::string::npos)
      << coloured;
  EXPECT_NE(coloured.find("\x1b[36m>> local-1 (yours, thread local)"),
            std::string::npos)
      << coloured;
}

}  // namespace
