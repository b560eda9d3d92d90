/*
 * Checks unit text, word quoting, command running and the Service steps, mostly against exact
 * strings. Tables drive the pure functions; readCommand then parses generated units back by
 * systemd's rules, and one test asks systemd-analyze itself where it is installed. ServiceTest
 * points HOME and XDG_CONFIG_HOME into a temporary folder and names a scripted systemctl, so
 * Install, Uninstall and Status run whole without the user's real manager. The last test does use
 * that manager, and skips itself where none answers or a unit is already installed.
 */
#include "platform/service.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/utf8.h"
#include "base/writer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/wait.h"

namespace truvel::platform {
namespace {

using ::testing::HasSubstr;

TEST(CleanPath, Entries) {
  struct Case {
    std::string in, want;
  };
  // In the first case relative fails the leading-slash test and the second /usr/bin is a repeat.
  // The NUL case gives its length, 8, since a string made from the bare literal would stop at /n.
  // Blanks, '%' and '$' pass through: quoting is left to the unit line.
  const Case cases[] = {
      {"/usr/bin:relative:/usr/bin:/opt/x", "/usr/bin:/opt/x"},
      {"", "/usr/local/bin:/usr/bin:/bin"},
      {"bin:.:", "/usr/local/bin:/usr/bin:/bin"},
      {"::/a::/b:", "/a:/b"},
      {"/a\nb:/c\r:/d", "/d"},
      {std::string("/n\0ul:/e", 8), "/e"},
      {"/with space:/x%y:/$z", "/with space:/x%y:/$z"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(SystemdQuote, Words) {
  struct Case {
    std::string in, want;
  };
  // The wanted \x0a is four characters of text, as the raw literals show: quoteWord spells the
  // control byte out. In 50% off the blank forces the quotes and the '%' is doubled inside them,
  // while a;b stays bare because its ';' is not alone. The letters of 日本 need no quotes.
  const Case cases[] = {
      {"run", "run"},
      {"/usr/bin/truvel-runtime", "/usr/bin/truvel-runtime"},
      {"", "\"\""},
      {";", "\";\""},
      {"a;b", "a;b"},
      {"/home/\xff\xfe-b", R"("/home/\xff\xfe-b")"},
      {"/home/日本", "/home/日本"},
      {"/opt/my apps/truvel-runtime", "\"/opt/my apps/truvel-runtime\""},
      {"/home/a/100%", "/home/a/100%%"},
      {"/home/a/$HOME", "/home/a/$$HOME"},
      {"50% off", "\"50%% off\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"it's", "\"it's\""},
      {"a\tb", "\"a\tb\""},
      {"line\nExecStartPre=/bin/x", R"("line\x0aExecStartPre=/bin/x")"},
      {"cr\r", R"("cr\x0d")"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemdQuote(c.in), c.want) << c.in;
}

TEST(SystemdUnit, WholeText) {
  // Compares the full text, so a directive added, dropped or moved fails here. rel and the second
  // /usr/bin are gone from the Environment line.
  EXPECT_EQ(SystemdUnit("/usr/bin/truvel-runtime", {"run"},
                        "/usr/bin:rel:/bin:/usr/bin"),
            "# Written by `truvel-runtime service install`. Re-run it after "
            "moving the binary.\n"
            "[Unit]\n"
            "Description=truvel-runtime: headless seat supervisor\n"
            "Documentation=man:truvel-runtime(1)\n"
            "Wants=truvel.service\n"
            "After=truvel.service\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/usr/bin/truvel-runtime run\n"
            "Environment=PATH=/usr/bin:/bin\n"
            "Restart=on-failure\n"
            "RestartSec=5s\n"
            "# SIGTERM to the runtime alone: it drains, stops its workers' "
            "groups and closes its seats.\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=60s\n"
            "# SIGHUP reloads the seat manifests: `systemctl --user reload`.\n"
            "ExecReload=/bin/kill -HUP $MAINPID\n"
            "UMask=0077\n"
            "NoNewPrivileges=yes\n"
            "LockPersonality=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(SystemdUnit, CommandAndEnvironmentLines) {
  struct Case {
    std::string bin;
    std::vector<std::string> args;
    std::string path;
    std::string exec, env;  // the ExecStart= and Environment= lines
  };
  // The third case sets the rules side by side: '%' is doubled in the program, the argument and
  // the path, while the '$' of the path stays single as in any assignment. In the fourth the
  // apostrophe forces quotes but is not escaped itself.
  const Case cases[] = {
      {"/usr/bin/truvel-runtime",
       {"run", "--config-dir", "/home/a/seats"},
       "",
       "ExecStart=/usr/bin/truvel-runtime run --config-dir /home/a/seats",
       "Environment=PATH=/usr/local/bin:/usr/bin:/bin"},
      {"/opt/my tools/truvel-runtime",
       {"run"},
       "/opt/my tools/bin:/usr/bin",
       "ExecStart=\"/opt/my tools/truvel-runtime\" run",
       "Environment=\"PATH=/opt/my tools/bin:/usr/bin\""},
      {"/home/a/100%/truvel-runtime",
       {"run", "--config-dir", "/home/a/50% \"seats\""},
       "/x%y:/$z",
       "ExecStart=/home/a/100%%/truvel-runtime run --config-dir "
       "\"/home/a/50%% \\\"seats\\\"\"",
       "Environment=PATH=/x%%y:/$z"},
      {"/home/o'neil/bin/truvel-runtime",
       {"run", "--config-dir", R"(/srv/back\slash)"},
       "/usr/bin",
       "ExecStart=\"/home/o'neil/bin/truvel-runtime\" run --config-dir "
       R"("/srv/back\\slash")",
       "Environment=PATH=/usr/bin"},
  };
  for (const auto& c : cases) {
    std::string unit = SystemdUnit(c.bin, c.args, c.path);
    // The newlines on both sides pin the whole line; without them a longer line would match too.
    EXPECT_THAT(unit, HasSubstr("\n" + c.exec + "\n")) << c.bin;
    EXPECT_THAT(unit, HasSubstr("\n" + c.env + "\n")) << c.bin;
  }
}

// The words of a command line as systemd reads them back: split at blanks,
// double quotes taken off with \\ \" and \xNN unescaped, %% made single
// and $$ too past the program's path, a lone unquoted ';' ending the
// command.
std::vector<std::string> readCommand(std::string_view line, bool* more) {
  // An inverse of quoteWord that shares no code with it: a word survives the round only if both
  // agree on the rules.
  std::vector<std::string> words;
  *more = false;
  size_t i = 0;
  auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    if (i == line.size()) break;
    // Tested only at the start of a word, so a quoted ";" is not taken for a separator: there the
    // character is the quote.
    if (line[i] == ';' && (i + 1 == line.size() || line[i + 1] == ' ')) {
      *more = true;
      break;
    }
    std::string w;
    // Blanks split only outside quotes. A pair of quotes with nothing between still pushes an
    // empty word.
    bool quoted = false;
    for (; i < line.size() && (quoted || line[i] != ' '); i++) {
      char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && quoted && line[i + 1] == 'x') {
        // \xff gives 15 x 16 + 15 = 255. Adding 3 puts i on the second digit, and the loop's own
        // step passes it.
        w.push_back(char(hex(line[i + 2]) * 16 + hex(line[i + 3])));
        i += 3;
      } else if (c == '\\' && quoted) {
        w.push_back(line[++i]);
      } else if ((c == '%' || (c == '$' && !words.empty())) &&
                 i + 1 < line.size() && line[i + 1] == c) {
        // words is empty while the program's path is read, so a '$' there is never folded; '%' is
        // folded in every word.
        w.push_back(c);
        i++;
      } else {
        w.push_back(c);
      }
    }
    words.push_back(w);
  }
  return words;
}

bool utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    if (DecodeRune(s, i, &n) == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

// Paths and arguments a user may well have, and some nobody should: the
// unit read back line by line gives the same words, in one ExecStart= line
// and one Environment= line that systemd takes whole.
TEST(SystemdUnit, HostileWordsReadBackWhole) {
  const std::vector<std::string> words[] = {
      {"/opt/truvel-runtime", "run", "--config-dir", ""},
      {"/opt/truvel-runtime", "run", ";", "--config-dir", "/x"},
      {"/opt/truvel-runtime", "run", "--config-dir", "a ; b"},
      {"/opt/bad\xff\xc3name/truvel-runtime", "run"},
      {"/opt/t", "run", "--config-dir", "/home/\x80\x9f/seats"},
      {"/opt/日本/truvel-runtime", "run", "--config-dir", "/srv/☃"},
      {"/opt/t", "run", "--config-dir", "/a\nExecStartPre=/bin/evil"},
      {"/opt/t", "run", "--config-dir", "$HOME/%h/${X}/\"q\"/'s'/\\b"},
      {"/opt/t", "run", "--config-dir", "\t"},
      {"/opt/$HOME/100%/t", "run"},
  };
  for (const auto& w : words) {
    std::vector<std::string> args(w.begin() + 1, w.end());
    // The last entry, holding a byte that is not UTF-8, is dropped by CleanPath; the '$' in the
    // second must stay single.
    std::string unit = SystemdUnit(w[0], args, "/usr/bin:/b$in:/bad\xff");
    SCOPED_TRACE(unit);
    EXPECT_TRUE(utf8(unit));
    std::istringstream in(unit);
    std::string line;
    int execs = 0, envs = 0;
    while (std::getline(in, line)) {
      if (line.starts_with("ExecStart=")) {
        execs++;
        bool more = false;
        // ExecStart= is 10 characters. A line break let through would cut the line here and leave
        // the words short.
        EXPECT_EQ(readCommand(line.substr(10), &more), w);
        EXPECT_FALSE(more);
      } else if (line.starts_with("Environment=")) {
        envs++;
        EXPECT_EQ(line, "Environment=PATH=/usr/bin:/b$in");
      }
    }
    EXPECT_EQ(execs, 1);
    EXPECT_EQ(envs, 1);
  }
}

// systemd's own reading of the same units, where it is installed: each
// loads, with its one command found and its environment taken.
TEST(SystemdUnit, SystemdVerifiesHostileUnits) {
  if (!Stat("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  char tmpl[] = "/tmp/unit-verify-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  const std::vector<std::string> words[] = {
      {dir + "/plain", "run", "--config-dir", ""},
      {dir + "/semi", "run", ";", "/bin/false"},
      {dir + "/not\xffutf8", "run", "--config-dir", "\xfe"},
      {dir + "/sp ace$x%y", "run", "--config-dir", "/a\nb"},
  };
  for (const auto& w : words) {
    // Gives each odd name a program that exists. If the quoting altered the path, systemd would
    // look for another file and complain.
    std::filesystem::create_symlink("/bin/true", w[0]);
    std::vector<std::string> args(w.begin() + 1, w.end());
    std::string path = dir + "/truvel-runtime.service";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // systemd-analyze reads it.
    std::ofstream(path) << SystemdUnit(w[0], args, "/usr/bin:/bad\xff");
    auto [out, err] =
        execCommand("/usr/bin/systemd-analyze", {"verify", "--man=no", path});
    // A dependency that is not installed here is no fault of the text.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("UTF-8")));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("ExecStart")));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("not executable")));
    // Without its first letter the word matches both Invalid and invalid.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("nvalid")));
  }
  std::filesystem::remove_all(dir);
}

TEST(DaemonUnit, Text) {
  std::string unit = DaemonUnit("/usr/bin/truvel", {"daemon"}, "/usr/bin");
  EXPECT_THAT(unit, HasSubstr("\n[Service]\nType=simple\n"
                              "ExecStart=/usr/bin/truvel daemon\n"
                              "Environment=PATH=/usr/bin\n"));
  EXPECT_THAT(unit, HasSubstr("\n[Install]\nWantedBy=default.target\n"));
  EXPECT_THAT(unit, ::testing::Not(HasSubstr("After=")));
}

TEST(FindSystemctl, Order) {
  struct Case {
    std::vector<std::string> present;      // paths that exist
    std::vector<std::string> executables;  // of those, executable files
    std::string searchPath, want;
  };
  // The first two cases list no executables: the fixed places need only exist. An empty entry in
  // /opt/a::/opt/b stands for ./systemctl, but an empty search path has no entries at all, so the
  // last case falls through to the bare name.
  const Case cases[] = {
      {{"/usr/bin/systemctl", "/bin/systemctl"},
       {},
       "/x",
       "/usr/bin/systemctl"},
      {{"/bin/systemctl"}, {}, "/x", "/bin/systemctl"},
      {{}, {"/opt/b/systemctl"}, "/opt/a:/opt/b", "/opt/b/systemctl"},
      {{},
       {"/opt/a/systemctl", "/opt/b/systemctl"},
       "/opt/a:/opt/b",
       "/opt/a/systemctl"},
      {{}, {}, "/opt/a:/opt/b", "systemctl"},
      {{}, {"./systemctl"}, "/opt/a::/opt/b", "./systemctl"},
      {{}, {"./systemctl"}, "", "systemctl"},
  };
  for (const auto& c : cases) {
    auto has = [](const std::vector<std::string>& v) {
      return [&v](const std::string& p) {
        return std::find(v.begin(), v.end(), p) != v.end();
      };
    };
    EXPECT_EQ(findSystemctl(c.searchPath, has(c.present), has(c.executables)),
              c.want)
        << c.searchPath;
  }
}

TEST(ExecCommand, OutputAndStatus) {
  auto [out, err] = execCommand("/bin/sh", {"-c", "echo out; echo err >&2"});
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out, "out\nerr\n");

  auto [out2, err2] = execCommand("/bin/sh", {"-c", "echo no; exit 4"});
  EXPECT_EQ(out2, "no\n");
  ASSERT_NE(As<CommandExit>(err2), nullptr);
  EXPECT_EQ(As<CommandExit>(err2)->Code, 4);
  EXPECT_EQ(err2.message(), "exit status 4");

  // $$ is the shell's own process id, so the shell kills itself and there is no exit status to
  // report.
  auto [out3, err3] = execCommand("/bin/sh", {"-c", "kill -KILL $$"});
  ASSERT_NE(As<CommandExit>(err3), nullptr);
  EXPECT_EQ(As<CommandExit>(err3)->Code, -1);
  EXPECT_EQ(err3.message(), "signal: killed");

  // The spawn itself fails, so there is no CommandExit and the text comes from the error number.
  auto [out4, err4] = execCommand("/nonexistent/systemctl", {});
  EXPECT_EQ(As<CommandExit>(err4), nullptr);
  EXPECT_EQ(err4.message(),
            "start /nonexistent/systemctl: no such file or directory");

  // Output beyond the bound is read and dropped, so the command ends.
  auto [big, err5] =
      execCommand("/bin/sh", {"-c", "head -c 3000000 /dev/zero"});
  // 3,000,000 bytes are written and 1,048,576 kept. A reader that stopped at the bound would leave
  // head blocked on a full pipe, or have it killed by SIGPIPE once the pipe closed.
  EXPECT_FALSE(err5);
  EXPECT_EQ(big.size(), size_t(1 << 20));
}

// Gives each test a root folder of its own and points the environment there before a Service is
// made, since NewService reads it at construction. The scripted systemctl works with the fake
// folder: a test names failing verbs in fail and reads the commands back from calls.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/service.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = Clean(tmpl);
    std::filesystem::create_directories(root_ + "/fake");
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("FAKE_SYSTEMCTL_DIR", (root_ + "/fake").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The Services of one test share out_, so a test clears it between steps to see only the new
  // lines.
  Service Make(std::vector<std::string> args = {"run"}) {
    auto s = NewService("/opt/truvel/bin/truvel-runtime", std::move(args));
    EXPECT_TRUE(s.has_value());
    s->Out = out_;
    s->Systemctl = testkit::Agent("fake_systemctl.sh");
    return *s;
  }
  void FailOn(const std::string& verb) {
    // Appends, so the verbs of several calls add up until the root is replaced.
    std::ofstream(root_ + "/fake/fail", std::ios::app) << verb << "\n";
  }
  std::string Calls() const { return read(root_ + "/fake/calls"); }
  static std::string read(const std::string& p) {
    // A file that does not exist reads as an empty string, so no calls file means no calls.
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string unitDir() const { return root_ + "/config/systemd/user"; }
  std::string unitPath() const { return unitDir() + "/truvel-runtime.service"; }

  std::string root_;
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
};

TEST_F(ServiceTest, NewServiceReadsTheEnvironment) {
  setenv("PATH", "/usr/bin:bin:/usr/bin", 1);
  Service s = Make();
  EXPECT_EQ(s.Home, root_ + "/home");
  EXPECT_EQ(s.ConfigHome, root_ + "/config");
  EXPECT_EQ(s.UnitPath(), unitPath());
  EXPECT_EQ(s.Path, "/usr/bin");
  EXPECT_EQ(s.UID, getuid());
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(Make().ConfigHome, root_ + "/home/.config");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(Make().ConfigHome, root_ + "/home/.config");
  unsetenv("HOME");
  EXPECT_FALSE(NewService("/x", {}).has_value());
}

TEST_F(ServiceTest, InstallReinstallUninstall) {
  Service s = Make();
  // An Error is true when it holds a failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(s.Install(false));
  EXPECT_EQ(out_->str(),
            "wrote " + unitPath() +
                "\nenabled truvel-runtime.service: it starts at your next "
                "login (or now: systemctl --user start "
                "truvel-runtime.service)\n");
  EXPECT_EQ(Calls(),
            "--user daemon-reload\n--user enable truvel-runtime.service\n");
  EXPECT_EQ(read(unitPath()), SystemdUnit(s.Bin, s.Args, s.Path));
  struct stat st;
  ASSERT_EQ(stat(unitPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Again, with other arguments and --now: replaced in place, nothing left
  // beside it.
  out_->clear();
  // Removed so that the next comparison sees only the calls of the second Install.
  std::filesystem::remove(root_ + "/fake/calls");
  Service s2 = Make({"run", "--config-dir", "/srv/seats"});
  ASSERT_FALSE(s2.Install(true));
  EXPECT_EQ(out_->str(),
            "wrote " + unitPath() + "\nstarted truvel-runtime.service\n");
  EXPECT_EQ(Calls(),
            "--user daemon-reload\n--user enable truvel-runtime.service\n"
            "--user restart truvel-runtime.service\n");
  EXPECT_THAT(read(unitPath()), HasSubstr("run --config-dir /srv/seats\n"));
  EXPECT_EQ(ListDir(unitDir()).value(),
            std::vector<std::string>{"truvel-runtime.service"});

  out_->clear();
  std::filesystem::remove(root_ + "/fake/calls");
  ASSERT_FALSE(s2.Uninstall());
  EXPECT_EQ(out_->str(), "removed " + unitPath() + "\n");
  EXPECT_EQ(Calls(),
            "--user disable --now truvel-runtime.service\n"
            "--user daemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(unitPath()));

  // With no unit (and a manager that cannot disable it): still removed and
  // reloaded.
  out_->clear();
  FailOn("disable");
  ASSERT_FALSE(s2.Uninstall());
  EXPECT_EQ(out_->str(), "removed " + unitPath() + "\n");
}

TEST_F(ServiceTest, Status) {
  Service s = Make();
  ASSERT_FALSE(s.Status());
  EXPECT_EQ(out_->str(), "Unit truvel-runtime.service could not be found.\n");
  ASSERT_FALSE(s.Install(false));
  out_->clear();
  std::filesystem::remove(root_ + "/fake/calls");
  ASSERT_FALSE(s.Status());
  EXPECT_EQ(out_->str(),
            "truvel-runtime.service - truvel-runtime: headless seat "
            "supervisor\n     Loaded: loaded (" +
                unitPath() + "; enabled)\n     Active: inactive (dead)\n");
  EXPECT_EQ(Calls(), "--user status truvel-runtime.service --no-pager\n");
}

TEST_F(ServiceTest, Failures) {
  // The first part is the CommandExit's text, the rest the script's output with its line end
  // trimmed.
  const std::string bus =
      "exit status 1: Failed to connect to bus: No medium found";
  struct Case {
    const char* name;
    std::string fail;  // the verb that fails
    bool now;
    std::string err;
    std::string out;  // after "wrote <path>\n"
  };
  // enable and restart run with now set, so the empty out also shows that no started line is
  // printed after a failure.
  const Case cases[] = {
      {"reload", "daemon-reload", false,
       "systemctl --user [daemon-reload]: " + bus, ""},
      {"enable", "enable", true,
       "systemctl --user [enable truvel-runtime.service]: " + bus, ""},
      {"restart", "restart", true,
       "systemctl --user [restart truvel-runtime.service]: " + bus, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root per case: the fail file only grows, and a verb left from the case before would
    // stop Install too early.
    TearDown();
    SetUp();
    out_->clear();
    FailOn(c.fail);
    Error err = Make().Install(c.now);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(out_->str(), "wrote " + unitPath() + "\n" + c.out);
  }

  // Uninstall: the reload's failure is the result, after the removal.
  out_->clear();
  // The root is still that of the last case, with its unit file and restart marked as failing;
  // Uninstall does not call restart, so only the reload fails.
  FailOn("daemon-reload");
  EXPECT_EQ(Make().Uninstall().message(),
            "systemctl --user [daemon-reload]: " + bus);
  EXPECT_EQ(out_->str(), "removed " + unitPath() + "\n");

  // A systemctl that cannot run at all.
  Service s = Make();
  s.Systemctl = "/nonexistent/systemctl";
  out_->clear();
  // The text ends in ": " because a command that never started has no output to add; Status,
  // below, has a format without that part.
  EXPECT_EQ(s.Install(false).message(),
            "systemctl --user [daemon-reload]: start /nonexistent/systemctl: "
            "no such file or directory: ");
  EXPECT_EQ(s.Status().message(),
            "systemctl --user [status truvel-runtime.service --no-pager]: "
            "start /nonexistent/systemctl: no such file or directory");

  // A unit folder that cannot be made: nothing printed, nothing run.
  std::filesystem::remove_all(root_ + "/config");
  // A plain file in the folder's place makes MkdirAll fail for root as well, where permission bits
  // would not.
  std::ofstream(root_ + "/config") << "a file";
  std::filesystem::remove(root_ + "/fake/calls");
  out_->clear();
  EXPECT_THAT(Make().Install(true).message(), HasSubstr("not a directory"));
  EXPECT_EQ(out_->str(), "");
  EXPECT_EQ(Calls(), "");
}

// A real round, only where a user manager answers (never on CI), and only
// when no unit of that name is installed already.
TEST(ServiceRound, RealUserManager) {
  std::string rt = Getenv("XDG_RUNTIME_DIR");
  if (rt.empty() || !Stat(rt + "/systemd/private")) {
    GTEST_SKIP() << "no systemd user manager";
  }
  auto s = NewService("/bin/sleep", {"600"});
  ASSERT_TRUE(s.has_value());
  // Must come before Install, which would overwrite the user's own unit, and Uninstall would then
  // delete it.
  if (Stat(s->UnitPath())) GTEST_SKIP() << "a unit is installed already";
  auto out = std::make_shared<StringWriter>();
  s->Out = out;
  ASSERT_FALSE(s->Install(true)) << out->str();
  out->clear();
  // The unit may take a moment to become active, so the report is asked for again, each time into
  // an emptied buffer.
  EXPECT_TRUE(testkit::Eventually([&] {
    out->clear();
    return !s->Status() &&
           out->str().find("active (running)") != std::string::npos;
  }));
  EXPECT_FALSE(s->Uninstall());
  EXPECT_FALSE(Stat(s->UnitPath()).has_value());
}

}  // namespace
}  // namespace truvel::platform
