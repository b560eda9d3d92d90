/*
 * Runs whole command lines in process and checks the exit status, standard output and standard
 * error they give. The tests pass an argument list to run() and read the Outcome; the Validate
 * ones first write manifests to a temporary folder. Expected usage text is taken from kUsage
 * itself, so a change to that text needs no change here.
 */
#include "cli/main.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/testutil.h"
#include "cli/usage.h"

namespace truvel::cli {
namespace {

using testutil::Outcome;
using testutil::TempDir;

Outcome run(const std::vector<std::string>& args) {
  return testutil::Run(args);
}

std::string manifest(const std::string& seat, const std::string& workspace) {
  return testutil::Manifest(seat, workspace);
}

TEST(Main, UsageAndHelp) {
  const std::string usage(kUsage);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // Command names are matched with their letter case, so "Run" is unknown. Help that was asked for
  // goes to standard output with status 0, while the same text after a mistake goes to standard
  // error with status 2.
  const Case cases[] = {
      {{}, 2, "", "truvel-runtime: a command is required\n\n" + usage},
      {{"frob"}, 2, "", "truvel-runtime: unknown command \"frob\"\n\n" + usage},
      {{"Run"}, 2, "", "truvel-runtime: unknown command \"Run\"\n\n" + usage},
      {{"help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"service"},
       2,
       "",
       "truvel-runtime: service: install, uninstall or status\n\n" + usage},
      {{"service", "install", "extra"},
       2,
       "",
       "truvel-runtime: service install takes no arguments\n\n" + usage},
      {{"service", "frob"},
       2,
       "",
       "truvel-runtime: service \"frob\": install, uninstall or status\n\n" +
           usage},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.code, c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(o.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(o.err, c.err) << testing::PrintToString(c.args);
  }
}

TEST(Main, FlagErrorsAndCommandHelp) {
  const std::string usage(kUsage);
  const std::string flags =
      "Usage of truvel-runtime validate:\n"
      "  -config-dir string\n"
      "    \tthe seat manifests' directory (default ~/.config/truvel/seats)\n";
  // Both names reach the same handler, and its flag help says "validate" under either of them.
  for (const char* cmd : {"validate", "check"}) {
    Outcome o = run({cmd, "--bogus"});
    EXPECT_EQ(o.code, 2);
    // The message appears twice: the flag parser prints it with the command's flags, then Main
    // prints it again with the program's usage.
    EXPECT_EQ(o.err, "flag provided but not defined: -bogus\n" + flags +
                         "truvel-runtime: flag provided but not defined: "
                         "-bogus\n\n" +
                         usage);
    Outcome h = run({cmd, "-h"});
    EXPECT_EQ(h.code, 0);
    // A command's own -h writes to standard error, unlike the top-level help, and still exits with
    // 0.
    EXPECT_EQ(h.err, flags);
    EXPECT_EQ(h.out, "");
  }
  Outcome r = run({"run", "-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.err.starts_with("Usage of truvel-runtime run:\n")) << r.err;
  EXPECT_NE(
      r.err.find("  -seat value\n    \trun only this seat (repeatable)\n"),
      std::string::npos)
      << r.err;
  // Defaults that depend on the environment are named as variables.
  EXPECT_NE(r.err.find("(default $XDG_RUNTIME_DIR/truvel/runtime.sock)"),
            std::string::npos)
      << r.err;
  Outcome seats = run({"seats", "-h"});
  EXPECT_EQ(seats.code, 0);
  EXPECT_NE(seats.err.find("the truvel daemon's socket (default "
                           "$TRUVEL_SOCKET, else "
                           "$XDG_RUNTIME_DIR/truvel/daemon.sock)"),
            std::string::npos)
      << seats.err;
  struct Usage {
    std::vector<std::string> args;
    std::string msg;
  };
  const Usage usages[] = {
      {{"run", "extra"}, "run takes no arguments"},
      {{"run", "--log-level", "verbose"},
       "--log-level \"verbose\": debug, info, warn or error"},
      {{"run", "--drain-timeout", "5"},
       "invalid value \"5\" for flag -drain-timeout: parse error"},
  };
  for (const Usage& u : usages) {
    Outcome o = run(u.args);
    EXPECT_EQ(o.code, 2);
    // Searches instead of comparing the whole, because the flag parser may print its own report
    // ahead of Main's, as it does for an undefined flag.
    EXPECT_NE(o.err.find("truvel-runtime: " + u.msg + "\n\n" + usage),
              std::string::npos)
        << o.err;
  }
  // Levels in any letter case, with an offset, pass the flag checks.
  EXPECT_EQ(run({"run", "--log-level", "WARN+2"}).code, 1);

  // The flag is refused by the subcommand's own parser, so the mistake counts as a usage error and
  // gives 2.
  Outcome s = run({"service", "status", "--now"});
  EXPECT_EQ(s.code, 2);
  EXPECT_NE(s.err.find("truvel-runtime: flag provided but not defined: -now"),
            std::string::npos);
}

TEST(Main, Version) {
  Outcome text = run({"version"});
  EXPECT_EQ(text.code, 0);
  EXPECT_TRUE(text.out.starts_with("truvel-runtime v0.2.0 (commit "))
      << text.out;
  Outcome a = run({"version", "--json"});
  Outcome b = run({"--version", "--json"});
  EXPECT_EQ(a.code, 0);
  // The flag spelling and the command must print the same bytes.
  EXPECT_EQ(a.out, b.out);
  EXPECT_TRUE(a.out.starts_with("{\"version\":\"v0.2.0\",\"commit\":\""))
      << a.out;
  EXPECT_EQ(a.out.back(), '\n');
}

TEST(Validate, Files) {
  TempDir d;
  std::string good = d.Write("mail.yaml", manifest("mail", d.path()));
  // The content is the same valid manifest; only the file name disagrees with its seat.
  std::string bad = d.Write("post.yaml", manifest("mail", d.path()));
  for (const char* cmd : {"validate", "check"}) {
    // One bad file does not stop the run: each file gets its line on standard output, and standard
    // error carries just the count.
    Outcome o = run({cmd, good, bad});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "ok      " + good + " (seat mail, driver exec)\n" +
                         "INVALID " + bad +
                         ": seat \"mail\" must be the file's name "
                         "(mail.yaml)\n");
    EXPECT_EQ(o.err, "truvel-runtime: 1 invalid manifest(s)\n");
  }
  // A flag after a file is one more file.
  Outcome o = run({"validate", good, "--config-dir", d.path()});
  // Flag parsing ends at the first file, so --config-dir is looked up as a file and reported as
  // invalid. The status is 1, not the 2 of a usage error.
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("INVALID --config-dir: "), std::string::npos) << o.out;
}

TEST(Validate, Folder) {
  TempDir d;
  std::string good = d.Write("mail.yaml", manifest("mail", d.path()));
  // Wrong in more than one way, an unaccepted version and a seat name with a space, so the report
  // has several problems to join with "; ".
  std::string bad = d.Write("zz.yaml", "version: 2\nseat: Bad Seat\n");
  Outcome o = run({"validate", "--config-dir", d.path()});
  EXPECT_EQ(o.code, 1);
  ASSERT_TRUE(o.out.starts_with(
      "ok      " + good + " (seat mail, driver exec)\nINVALID " + bad + ": "))
      << o.out;
  // Every problem of the file on one line.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 2) << o.out;
  EXPECT_NE(o.out.find("; "), std::string::npos) << o.out;

  // A folder without manifests is a success with a note on standard output; a folder that does not
  // exist is a failure with nothing there.
  TempDir empty;
  Outcome e = run({"validate", "--config-dir", empty.path()});
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.out, "no seat manifests in " + empty.path() + "\n");

  Outcome m = run({"validate", "--config-dir", empty.path() + "/missing"});
  EXPECT_EQ(m.code, 1);
  EXPECT_EQ(m.out, "");
  EXPECT_TRUE(m.err.starts_with("truvel-runtime: ")) << m.err;
  // Counts the line ends to hold Main to its one-line error, whatever text the lower layers gave.
  EXPECT_EQ(std::count(m.err.begin(), m.err.end(), '\n'), 1) << m.err;
}

}  // namespace
}  // namespace truvel::cli
