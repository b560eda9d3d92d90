// The real truvel-runtime binary, run as a user would run it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/process.h"

namespace {

using truvel::testkit::Ran;

Ran runProgram(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv = {}) {
  return truvel::testkit::Run(path, args, extraEnv);
}

const std::string kBin = truvel::testkit::Binary("truvel-runtime");

TEST(RuntimeCli, ValidateAFolder) {
  char tmpl[] = "/tmp/e2e-validate-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string good = dir + "/mail.yaml";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program reads it.
  std::ofstream(good) << "version: 1\nseat: mail\nscope: demo\ndriver:\n"
                         "  kind: exec\n  command: /bin/sh\nworkspace: "
                      << dir << "\n";
  chmod(good.c_str(), 0644);
  std::string bad = dir + "/web.yml";
  // The misspelled key `ack_wiat` is the point of this manifest: the report has to name it.
  std::ofstream(bad) << "version: 1\nseat: web\nack_wiat: 5m\n";
  chmod(bad.c_str(), 0644);

  Ran r = runProgram(kBin, {"check", "--config-dir", dir});
  EXPECT_EQ(r.status, 1);
  // Only the start is compared, up to the colon after the bad path, because the wording of the
  // reason may change. It also fixes the order: mail.yaml is reported before web.yml.
  EXPECT_TRUE(r.out.starts_with(
      "ok      " + good + " (seat mail, driver exec)\nINVALID " + bad + ": "))
      << r.out;
  EXPECT_NE(r.out.find("ack_wiat"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "truvel-runtime: 1 invalid manifest(s)\n");

  // The default folder comes from XDG_CONFIG_HOME.
  std::filesystem::create_directories(dir + "/cfg/truvel/seats");
  // The folder exists but holds no manifests, which counts as success with a notice on standard
  // output, unlike the status 1 above.
  Ran empty =
      runProgram(kBin, {"validate"}, {"XDG_CONFIG_HOME=" + dir + "/cfg"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "no seat manifests in " + dir + "/cfg/truvel/seats\n");
  std::filesystem::remove_all(dir);
}

TEST(RuntimeCli, StatusesAndVersion) {
  EXPECT_EQ(runProgram(kBin, {}).status, 2);
  EXPECT_EQ(runProgram(kBin, {"help"}).status, 0);
  Ran v = runProgram(kBin, {"--version"});
  EXPECT_EQ(v.status, 0);
  // The commit differs between builds, so the match stops just before it.
  EXPECT_TRUE(v.out.starts_with("truvel-runtime v0.2.0 (commit ")) << v.out;
  EXPECT_NE(v.out.find(" linux/"), std::string::npos) << v.out;
}

// What a new user runs first: the example seat checked as it is shipped,
// a listing without a daemon that says so once, and help for every command.
TEST(RuntimeCli, FirstSteps) {
  const std::string example =
      std::string(TRUVEL_SOURCE_DIR) + "/examples/seats/echo.yaml";
  Ran v = runProgram(kBin, {"validate", example});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_EQ(v.out, "ok      " + example + " (seat echo, driver exec)\n");

  char tmpl[] = "/tmp/e2e-first-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::filesystem::copy_file(example, dir + "/echo.yaml");
  chmod((dir + "/echo.yaml").c_str(), 0644);
  Ran seats = runProgram(
      kBin, {"seats", "--config-dir", dir, "--socket", "/nonexistent/d.sock"});
  EXPECT_EQ(seats.status, 0) << seats.err;
  EXPECT_TRUE(seats.out.starts_with("SEAT ")) << seats.out;
  EXPECT_TRUE(seats.err.starts_with("truvel-runtime: no sessions shown: "))
      << seats.err;
  EXPECT_EQ(std::count(seats.err.begin(), seats.err.end(), '\n'), 1)
      << seats.err;
  std::filesystem::remove_all(dir);

  for (const char* cmd :
       {"run", "attach", "import", "seats", "validate", "service", "version"}) {
    Ran h = runProgram(kBin, {cmd, "-h"});
    EXPECT_EQ(h.status, 0) << cmd << ": " << h.err;
    EXPECT_TRUE(h.err.starts_with("Usage of truvel-runtime ")) << h.err;
  }
}

}  // namespace
