// The validate report as a person reads it on a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/writer.h"
#include "cli/testutil.h"

namespace truvel::cli {
namespace {

using testutil::Outcome;

Outcome run(const std::vector<std::string>& args) {
  return testutil::Run(args);
}

// Control characters from a manifest's values or a file's name are shown
// escaped: none reaches the terminal, and each file stays one row.
TEST(ValidateReport, ControlCharactersShownEscaped) {
  char tmpl[] = "/tmp/cli-validate-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto write = [&](const std::string& name, const std::string& text) {
    std::string p = dir + "/" + name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0644);
    return p;
  };
  std::string head =
      "version: 1\nseat: mail\nscope: demo\ndriver:\n  kind: "
      "exec\n  command: ";
  write("mail.yaml",
        head + "\"/nonexistent/\\ec\\r\\u009bx\"\nworkspace: " + dir + "\n");
  write(
      "x\x1b"
      "c.yaml",
      "");
  Outcome o = run({"validate", "--config-dir", dir});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "INVALID " + dir +
                       "/mail.yaml: driver.command: stat "
                       "/nonexistent/\\x1bc\\x0d\\u009bx: no such file or "
                       "directory\n"
                       "INVALID " +
                       dir + "/x\\x1bc.yaml: empty manifest\n");
  std::filesystem::remove_all(dir);
}

// codex works only in a git repository unless told not to check: validate
// accepts such a seat but warns of it.
TEST(ValidateReport, CodexOutsideAGitRepositoryIsWarnedOf) {
  testutil::TempDir d;
  std::filesystem::create_directories(d.path() + "/plain");
  std::filesystem::create_directories(d.path() + "/repo/.git");
  std::filesystem::create_directories(d.path() + "/repo/sub");
  auto codex = [&](const std::string& seat, const std::string& ws,
                   const std::string& args) {
    return d.Write(seat + ".yaml",
                   "version: 1\nseat: " + seat +
                       "\nscope: demo\ndriver:\n  kind: codex\n  command: "
                       "/bin/sh\n  args: [" +
                       args + "]\nworkspace: " + d.path() + "/" + ws + "\n");
  };
  struct Case {
    std::string seat, workspace, args;
    bool warned;
  } cases[] = {
      {"plain", "plain", "", true},
      {"skip", "plain", "--skip-git-repo-check", false},
      {"repo", "repo", "", false},
      {"sub", "repo/sub", "", false},  // inside a repository
  };
  for (const auto& c : cases) {
    std::string f = codex(c.seat, c.workspace, c.args);
    Outcome o = run({"validate", f});
    EXPECT_EQ(o.code, 0) << c.seat << ": " << o.err;
    EXPECT_TRUE(o.out.starts_with("ok      ")) << o.out;
    if (c.warned) {
      EXPECT_EQ(o.err, "truvel-runtime: warning: seat plain: workspace " +
                           d.path() +
                           "/plain is not in a git repository, where codex "
                           "refuses to run: run `git init` there, or add "
                           "--skip-git-repo-check to driver.args\n");
    } else {
      EXPECT_EQ(o.err, "") << c.seat;
    }
  }
}

}  // namespace
}  // namespace truvel::cli
