/*
 * Runs the `service` command end to end through Main and checks its exit codes, its texts, the
 * unit file and the systemctl calls it makes. Each run takes the executable and systemctl paths
 * from the fixture's fields, so a test changes these between runs to set up a failure. Test and
 * script share one folder: files named fail and active steer the script, and the file calls lists
 * the arguments it was given. Runs within a test build on the files that earlier ones left, so
 * their order matters.
 */
#include "platform/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "cli/main.h"
#include "cli/testutil.h"
#include "cli/usage.h"
#include "kit/wait.h"

namespace truvel::cli {
namespace {

using testutil::Outcome;
using testutil::TempDir;

// A missing file reads as "", the same as an empty one; calls() relies on this when systemctl was
// never started.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// `service` with a scripted systemctl, a home in a scratch folder and an
// executable reached through a symbolic link.
class ServiceCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = d_.path() + "/home";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(d_.path() + "/fake");
    std::filesystem::create_directories(d_.path() + "/opt/bin");
    bin_ = d_.Write("opt/bin/truvel-runtime", "#!/bin/sh\n", 0755);
    std::filesystem::create_symlink(bin_, d_.path() + "/link");
    setenv("HOME", home_.c_str(), 1);
    // unit() spells the path from home_ and .config; by the XDG convention a value inherited from
    // the environment would take the place of that folder.
    unsetenv("XDG_CONFIG_HOME");
    // Goes through the environment because the script runs as a child process; the folder is new
    // for each test, so no calls carry over.
    setenv("FAKE_SYSTEMCTL_DIR", (d_.path() + "/fake").c_str(), 1);
  }

  Outcome Run(const std::vector<std::string>& args) {
    auto out = std::make_shared<StringWriter>();
    auto err = std::make_shared<StringWriter>();
    Env env;
    env.Stdout = out;
    env.Stderr = err;
    env.Stdin = std::make_shared<StringReader>("");
    env.Systemctl = systemctl_;
    // Reads exe_ when the command asks for it, and gives the link's path, so resolving it to bin_
    // is left to the command.
    env.Executable = [this]() -> Result<std::string> { return exe_; };
    int code = Main(Context::Background(), args, env);
    return {code, out->str(), err->str()};
  }
  std::string unit() const {
    return home_ + "/.config/systemd/user/truvel-runtime.service";
  }
  std::string calls() const { return readFile(d_.path() + "/fake/calls"); }

  TempDir d_;
  std::string home_, bin_;
  // Built from d_, which must stay declared above it: members are initialized in declaration
  // order. The link itself is made later, in SetUp.
  std::string exe_ = d_.path() + "/link";
  std::string systemctl_ = testkit::Agent("fake_systemctl.sh");
};

TEST_F(ServiceCmd, InstallStatusUninstall) {
  // No shell is involved here, so the tilde arrives as typed and the command has to expand it:
  // ~/seats becomes home_ + "/seats" in ExecStart. The folder is never created, so install must
  // not need it.
  Outcome o = Run({"service", "install", "--config-dir", "~/seats"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "wrote " + unit() +
                       "\nenabled truvel-runtime.service: it starts at your "
                       "next login (or now: systemctl --user start "
                       "truvel-runtime.service)\n");
  EXPECT_EQ(o.err, "");
  std::string text = readFile(unit());
  EXPECT_NE(text.find("\nExecStart=" + bin_ + " run --config-dir " + home_ +
                      "/seats\n"),
            std::string::npos)
      << text;

  // Installed but not active: the report as systemctl gave it, and a
  // status a script can test.
  Outcome st = Run({"service", "status"});
  EXPECT_EQ(st.code, 3);
  EXPECT_NE(st.out.find("Loaded: loaded (" + unit()), std::string::npos)
      << st.out;
  EXPECT_EQ(st.err, "");
  // The file's presence is what counts, not its content; it is removed below to make the unit
  // inactive again.
  std::ofstream(d_.path() + "/fake/active") << "";
  Outcome up = Run({"service", "status"});
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_NE(up.out.find("Active: active (running)"), std::string::npos)
      << up.out;
  std::filesystem::remove(d_.path() + "/fake/active");

  // Installing over an existing unit rewrites it: without --config-dir this time, ExecStart ends
  // at `run`.
  Outcome again = Run({"service", "install", "--now"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out,
            "wrote " + unit() + "\nstarted truvel-runtime.service\n");
  EXPECT_NE(readFile(unit()).find("\nExecStart=" + bin_ + " run\n"),
            std::string::npos);

  Outcome rm = Run({"service", "uninstall"});
  EXPECT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out, "removed " + unit() + "\n");
  EXPECT_FALSE(std::filesystem::exists(unit()));

  // A unit that is gone gives the same status 3 as a stopped one, since status() maps both 3 and 4
  // from systemctl to it; only the text tells them apart.
  Outcome missing = Run({"service", "status"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.out, "Unit truvel-runtime.service could not be found.\n");

  // The list spans all five runs above, so it pins both order and number of calls: install reloads
  // before it enables, --now adds a restart last, and uninstall reloads after disabling.
  EXPECT_EQ(calls(),
            "--user daemon-reload\n"
            "--user enable truvel-runtime.service\n"
            "--user status truvel-runtime.service --no-pager\n"
            "--user status truvel-runtime.service --no-pager\n"
            "--user daemon-reload\n"
            "--user enable truvel-runtime.service\n"
            "--user restart truvel-runtime.service\n"
            "--user disable --now truvel-runtime.service\n"
            "--user daemon-reload\n"
            "--user status truvel-runtime.service --no-pager\n");
}

TEST_F(ServiceCmd, Failures) {
  // Names the subcommand that is to fail. daemon-reload still succeeds, so the unit is already
  // written when enable fails.
  std::ofstream(d_.path() + "/fake/fail") << "enable\n";
  Outcome o = Run({"service", "install"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "wrote " + unit() + "\n");
  // Without a user manager: what to do next, on one line.
  EXPECT_EQ(o.err,
            "truvel-runtime: systemctl --user [enable truvel-runtime.service]: "
            "exit status 1: Failed to connect to bus: No medium found; the "
            "unit " +
                unit() +
                " is written, but no user manager answers: log in to a "
                "session that has one (or run `loginctl enable-linger` once "
                "so that yours runs without a login) and run `truvel-runtime "
                "service install` again, or run `truvel-runtime run` "
                "directly\n");

  // systemctl that cannot answer is a failure, not a report.
  std::ofstream(d_.path() + "/fake/fail") << "status\n";
  // Exit status 1 is none of 0, 3 and 4, so the captured report goes into the error and standard
  // output stays empty.
  Outcome bus = Run({"service", "status"});
  EXPECT_EQ(bus.code, 1);
  EXPECT_EQ(bus.out, "");
  EXPECT_EQ(bus.err,
            "truvel-runtime: systemctl --user status truvel-runtime.service: "
            "exit status 1: Failed to connect to bus: No medium found (no "
            "user manager answers: log in to a session that has one, or "
            "enable lingering with `loginctl enable-linger`)\n");

  // A report of several lines still makes one line of error.
  std::string chatty =
      d_.Write("chatty", "#!/bin/sh\nprintf 'one\\ntwo\\n'\nexit 1\n", 0755);
  // This script fails whatever it is asked, so install stops at its first call, daemon-reload.
  systemctl_ = chatty;
  Outcome lines = Run({"service", "install"});
  EXPECT_EQ(lines.code, 1);
  EXPECT_EQ(lines.err,
            "truvel-runtime: systemctl --user [daemon-reload]: exit status 1: "
            "one; two\n");

  // A program that cannot start has no exit status, so status() returns the start error itself,
  // without its own wording or hint.
  systemctl_ = "/nonexistent/systemctl";
  Outcome st = Run({"service", "status"});
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(st.out, "");
  EXPECT_EQ(st.err,
            "truvel-runtime: systemctl --user [status truvel-runtime.service "
            "--no-pager]: start /nonexistent/systemctl: no such file or "
            "directory\n");

  // The path is resolved before the service is built, so the unusable systemctl_ still set here
  // plays no part.
  exe_ = d_.path() + "/gone";
  Outcome lost = Run({"service", "uninstall"});
  EXPECT_EQ(lost.code, 1);
  EXPECT_EQ(lost.err,
            "truvel-runtime: lstat " + exe_ + ": no such file or directory\n");

  // With the executable valid again, the missing home is reported ahead of the systemctl that
  // cannot start. The next test's SetUp sets HOME anew.
  exe_ = bin_;
  unsetenv("HOME");
  Outcome nohome = Run({"service", "status"});
  EXPECT_EQ(nohome.code, 1);
  EXPECT_EQ(nohome.err, "truvel-runtime: $HOME is not defined\n");
}

TEST_F(ServiceCmd, Flags) {
  for (const char* h : {"-h", "--help"}) {
    Outcome help = Run({"service", h});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, "");
    EXPECT_TRUE(help.err.starts_with("Usage of truvel-runtime service:\n"))
        << help.err;
  }
  // Unlike `service -h`, this help comes from the flag parser and lists what install registered.
  Outcome h = Run({"service", "install", "-h"});
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(h.err,
            "Usage of truvel-runtime service install:\n"
            "  -config-dir string\n"
            "    \tthe seat manifests' directory the service reads\n"
            "  -now\n"
            "    \tstart (or restart) it now\n");
  // The flags are registered for install alone, so the parser itself rejects --now here.
  Outcome u = Run({"service", "uninstall", "--now"});
  EXPECT_EQ(u.code, 2);
  EXPECT_NE(u.err.find("truvel-runtime: flag provided but not defined: -now"),
            std::string::npos);
  Outcome x = Run({"service", "status", "x"});
  EXPECT_EQ(x.code, 2);
  EXPECT_NE(x.err.find("truvel-runtime: service status takes no arguments\n\n"),
            std::string::npos);
  // Help and usage errors all return before systemctl is run.
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace truvel::cli
