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

}  // namespace
}  // namespace truvel::cli
