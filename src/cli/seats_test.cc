#include "cli/seats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "cli/frame.h"
#include "kit/fake_daemon.h"

namespace truvel::cli {
namespace {

using namespace std::chrono_literals;
namespace dc = daemonclient;

class SeatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/seats-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/seats";
    work_ = root_ + "/work";
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(work_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the path is returned.
    std::ofstream(p) << text;
    return p;
  }

  // `extra` is appended at the top level of the YAML and must start in the first column, as
  // "limits:\n  ..." does. An empty `extra` leaves the limits to the loader's defaults.
  std::string manifest(const std::string& seat, const std::string& extra) {
    return "version: 1\nseat: " + seat +
           "\nscope: demo\ndriver:\n  kind: exec\n  command: /bin/sh\n"
           "workspace: " +
           work_ + "\n" + extra;
  }

  struct Outcome {
    Error err;
    std::string out, errout;
  };
  // Bypasses Main, so a failure comes back as an Error and not as an exit code with text on
  // standard error.
  Outcome run(std::vector<std::string> args) {
    auto out = std::make_shared<StringWriter>();
    auto err = std::make_shared<StringWriter>();
    Env env;
    env.Stdout = out;
    env.Stderr = err;
    Error e = seatsCmd(Context::Background(), args, env);
    return {e, out->str(), err->str()};
  }

  std::string root_, dir_, work_;
};

// A daemon that reports an open session for the seat "alice" only.
testkit::Reply statusWith(std::vector<std::string> seats) {
  // The names are captured by value because the function fills in a response after statusWith has
  // returned.
  return testkit::Ok([seats](dc::Response& r) {
    r.Status = dc::Status{.Version = "v1"};
    for (const auto& s : seats) {
      r.Status->Sessions.push_back(dc::SessionInfo{.ID = "x", .Seat = s});
    }
  });
}

TEST_F(SeatsTest, ListsValidSeatsThenRefusedFiles) {
  write("alice.yaml",
        manifest("alice",
                 "limits:\n  turn_timeout: 90s\n  max_turns_per_hour: 12\n"
                 "  cpu_quota: 50%\n  memory_max: 2G\n"
                 "allow_senders:\n  - spiffe://t/seat/bob\n"));
  // Has no limits of its own: the 30m0s and 20 expected below are defaults.
  write("bo.yaml", manifest("bo", ""));
  // The bracket is never closed, so the YAML does not parse. The .yml ending also checks that this
  // suffix is cut from the seat's name.
  write("web.yml", "seat: [\n");
  testkit::FakeDaemon fake;
  // The empty name must be skipped, and "zed", which has no manifest, must not add a row. bo is
  // not named and so shows as closed.
  fake.On("status", statusWith({"alice", "", "zed"}));

  // The positional "extra" is there to show that it is ignored.
  Outcome o = run({"--config-dir", dir_, "--socket", fake.path(), "extra"});
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(
      o.out,
      "SEAT   DRIVER   SCOPE  SESSION  TIMEOUT  TURNS/H  CPU  MEMORY  "
      "WORKSPACE\n"
      "alice  exec     demo   open     1m30s    12       50%  2G      " +
          work_ +
          "\n"
          "bo     exec     demo   closed   30m0s    20       -    -       " +
          work_ +
          "\n"
          "web    INVALID  -      -        -        -        -    -       "
          "yaml: line 2: did not find expected node content\n");
  EXPECT_EQ(o.errout, "");

  // The same folder as JSON: bo lacks the keys for quota, memory and senders because they are
  // empty, and web has only seat, file and error.
  Outcome j = run({"--config-dir", dir_, "--socket", fake.path(), "--json"});
  ASSERT_FALSE(j.err) << j.err.message();
  EXPECT_EQ(j.out,
            "[\n"
            "  {\n"
            "    \"seat\": \"alice\",\n"
            "    \"file\": \"" +
                dir_ +
                "/alice.yaml\",\n"
                "    \"driver\": \"exec\",\n"
                "    \"scope\": \"demo\",\n"
                "    \"workspace\": \"" +
                work_ +
                "\",\n"
                "    \"turn_timeout\": \"1m30s\",\n"
                "    \"max_turns_per_hour\": 12,\n"
                "    \"cpu_quota\": \"50%\",\n"
                "    \"memory_max\": \"2G\",\n"
                "    \"allow_senders\": [\n"
                "      \"spiffe://t/seat/bob\"\n"
                "    ],\n"
                "    \"session\": \"open\"\n"
                "  },\n"
                "  {\n"
                "    \"seat\": \"bo\",\n"
                "    \"file\": \"" +
                dir_ +
                "/bo.yaml\",\n"
                "    \"driver\": \"exec\",\n"
                "    \"scope\": \"demo\",\n"
                "    \"workspace\": \"" +
                work_ +
                "\",\n"
                "    \"turn_timeout\": \"30m0s\",\n"
                "    \"max_turns_per_hour\": 20,\n"
                "    \"session\": \"closed\"\n"
                "  },\n"
                "  {\n"
                "    \"seat\": \"web\",\n"
                "    \"file\": \"" +
                dir_ +
                "/web.yml\",\n"
                "    \"error\": \"yaml: line 2: did not find expected node "
                "content\"\n"
                "  }\n"
                "]\n");
  // One status request per listing.
  EXPECT_EQ(fake.Requests(), std::vector<std::string>(2, R"({"op":"status"})"));
}

TEST_F(SeatsTest, WithoutADaemonTheSessionColumnIsEmpty) {
  write("bo.yaml", manifest("bo", ""));
  struct Case {
    std::string name;
    std::function<std::string(testkit::FakeDaemon&)> socket;
  };
  std::vector<Case> cases = {
      {"no socket", [&](testkit::FakeDaemon&) { return root_ + "/none.sock"; }},
      {"refusing",
       [](testkit::FakeDaemon& f) {
         f.On("status", testkit::Refuse("unavailable", "not now"));
         return f.path();
       }},
      {"no status record",
       [](testkit::FakeDaemon& f) {
         f.On("status", testkit::Ok());
         return f.path();
       }},
  };
  for (const auto& c : cases) {
    testkit::FakeDaemon fake;
    std::string socket = c.socket(fake);
    Outcome o = run({"--config-dir", dir_, "--socket", socket});
    ASSERT_FALSE(o.err) << c.name << ": " << o.err.message();
    EXPECT_EQ(o.out,
              "SEAT  DRIVER  SCOPE  SESSION  TIMEOUT  TURNS/H  CPU  MEMORY  "
              "WORKSPACE\n"
              "bo    exec    demo            30m0s    20       -    -       " +
                  work_ + "\n")
        << c.name;
    // Said once, on standard error: the column alone would read "closed".
    EXPECT_TRUE(o.errout.starts_with("truvel-runtime: no sessions shown: "))
        << c.name << ": " << o.errout;
    EXPECT_EQ(std::count(o.errout.begin(), o.errout.end(), '\n'), 1)
        << o.errout;
    Outcome j = run({"--config-dir", dir_, "--socket", socket, "--json"});
    ASSERT_FALSE(j.err) << c.name;
    EXPECT_EQ(j.out.find("session"), std::string::npos) << c.name << j.out;
    EXPECT_NE(j.out.find("\"turn_timeout\": \"30m0s\""), std::string::npos);
  }
}

TEST_F(SeatsTest, ASlowDaemonCostsAtMostTheStatusBound) {
  write("bo.yaml", manifest("bo", ""));
  testkit::FakeDaemon fake;
  fake.On("status", [](const std::string&) {
    testkit::Reply r = statusWith({"bo"});
    // Ten times the 3 second bound, so the answer that names bo as open cannot arrive in time.
    r.delay = 30s;
    return r;
  });
  auto start = std::chrono::steady_clock::now();
  Outcome o = run({"--config-dir", dir_, "--socket", fake.path()});
  auto took = std::chrono::steady_clock::now() - start;
  // The timeout is no error: the row is printed with a blank session.
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_NE(o.out.find("bo    exec    demo            30m0s"),
            std::string::npos)
      << o.out;
  // Leaves slack above the 3 seconds for a loaded machine, yet stays far below the 30 second
  // delay.
  EXPECT_LT(took, 10s);
}

TEST_F(SeatsTest, EmptyFolder) {
  Outcome o = run({"--config-dir", dir_, "--socket", root_ + "/none.sock"});
  ASSERT_FALSE(o.err);
  EXPECT_EQ(o.out, "no seat manifests in " + dir_ + "\n");
  Outcome j =
      run({"--json", "--config-dir", dir_, "--socket", root_ + "/none.sock"});
  ASSERT_FALSE(j.err);
  EXPECT_EQ(j.out, "[]\n");
}

TEST_F(SeatsTest, MultiLineErrorsAreOneTableLineAndWholeInJson) {
  // Two broken fields: the loader reports both, one per line.
  std::string bad = write("two.yaml", manifest("two",
                                               "limits:\n  turn_timeout: 1ms\n"
                                               "  max_turns_per_hour: -1\n"));
  Outcome j = run({"--config-dir", dir_, "--socket", root_ + "/x", "--json"});
  ASSERT_FALSE(j.err);
  auto parsed = ParseJson(j.out);
  ASSERT_TRUE(parsed) << j.out;
  ASSERT_EQ(parsed->size(), 1u);
  std::string msg = (*parsed)[0]["error"].get<std::string>();
  // Guards the rest of the test: with a message of one line, flattening would change nothing and
  // the comparison would prove nothing.
  ASSERT_NE(msg.find('\n'), std::string::npos) << msg;
  std::string flat = msg;
  // Builds the form the table should show, where "a\nb" reads "a; b". The replacement holds no
  // newline, so searching from the start again still comes to an end.
  for (size_t p; (p = flat.find('\n')) != std::string::npos;) {
    flat.replace(p, 1, "; ");
  }
  Outcome o = run({"--config-dir", dir_, "--socket", root_ + "/x"});
  ASSERT_FALSE(o.err);
  EXPECT_EQ(o.out,
            "SEAT  DRIVER   SCOPE  SESSION  TIMEOUT  TURNS/H  CPU  MEMORY  "
            "WORKSPACE\n"
            "two   INVALID  -      -        -        -        -    -       " +
                flat + "\n");
}

// File names and workspaces are whatever the file system holds: the table
// shows their control characters escaped, so a name cannot drive the
// terminal or break the columns.
TEST_F(SeatsTest, ControlCharactersInNamesAndWorkspacesAreEscaped) {
  std::string ws = root_ + "/w\x1b[2Jx";
  std::filesystem::create_directories(ws);
  write("ok.yaml",
        "version: 1\nseat: ok\nscope: demo\ndriver:\n  kind: exec\n"
        "  command: /bin/sh\nworkspace: \"" +
            root_ + "/w\\e[2Jx\"\n");
  write("bad\x1b]0;x\x07\t.yaml", "not: [valid");
  Outcome o = run({"--config-dir", dir_, "--socket", root_ + "/x"});
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find('\x07'), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("/w\\x1b[2Jx"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("bad\\x1b]0;x\\x07\\x09"), std::string::npos) << o.out;
}

TEST_F(SeatsTest, FolderAndFlagFailures) {
  // No socket is needed, since the folder fails to load before the daemon would be asked.
  Outcome missing = run({"--config-dir", root_ + "/nope"});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.out, "");
  Outcome bad = run({"--bogus"});
  ASSERT_TRUE(bad.err);
  // An unknown flag has to count as a usage error, a kind of its own among the errors a command
  // returns.
  EXPECT_TRUE(isUsageError(bad.err)) << bad.err.message();
}

}  // namespace
}  // namespace truvel::cli
