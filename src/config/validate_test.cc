// Validation: each rule's message word for word, the order of the list,
// defaults and derived limits.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "config/internal.h"
#include "config/manifest.h"
#include "config/testutil.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace truvel::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(Validate, DefaultsAndDerivedFields) {
  testing::Scratch s;
  // Parse also checks the command and workspace on disk, which is why even a test of defaults
  // needs the scratch folder.
  auto m = Parse(s.Manifest());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->AckWait, minutes(5));
  EXPECT_EQ(m->PresenceInterval, minutes(1));
  EXPECT_EQ(m->Limits.TurnTimeout, minutes(30));
  EXPECT_EQ(m->Limits.MaxTurnsPerHour, 20);
  EXPECT_EQ(m->Limits.CPUPercent, 0);
  EXPECT_EQ(m->Limits.MemoryBytes, 0);
  EXPECT_EQ(m->Driver.IdleTimeout, Duration(0));  // exec: not an acp seat

  // There is no file name to compare with here, so the seat can be anything valid. The workspace
  // is given with a messy "//./" ending to show that the stored path is the cleaned one.
  std::string acp =
      "version: 1\nseat: a\nscope: team\ndriver:\n  kind: acp\n"
      "  command: " +
      s.exe() + "\nworkspace: " + s.workspace() + "//./\n";
  auto a = Parse(acp);
  ASSERT_TRUE(a) << a.error().message();
  // The idle timeout's default depends on the driver kind: an acp seat gets ten minutes, while the
  // exec seat above keeps zero.
  EXPECT_EQ(a->Driver.IdleTimeout, minutes(10));
  EXPECT_EQ(a->Workspace, s.workspace());
}

// Bounds are inclusive; values are accepted at both ends and refused just
// outside them.
TEST(Validate, Bounds) {
  testing::Scratch s;
  struct Case {
    std::string extra;
    std::string want;  // empty: accepted
  };
  // Durations are echoed in normal form, so 6m is reported as 6m0s and 24h1s as 24h0m1s. 1025G is
  // just over the limit because 1T is 1024G. 5000000T fails earlier, in ParseSize: its bound for T
  // is 2^62 shifted right by 40, which is 4194304, so it is called too large instead of out of
  // range.
  std::vector<Case> cases = {
      {"ack_wait: 15s\n", ""},
      {"ack_wait: 5m\n", ""},
      {"ack_wait: 14s\n",
       "ack_wait 14s: between 15s and 5m0s (the seat consumer's own AckWait)"},
      {"ack_wait: 6m\n",
       "ack_wait 6m0s: between 15s and 5m0s (the seat consumer's own AckWait)"},
      {"ack_wait: -1s\n",
       "ack_wait -1s: between 15s and 5m0s (the seat consumer's own AckWait)"},
      {"presence_interval: 10s\n", ""},
      {"presence_interval: 10m\n", ""},
      {"presence_interval: 9.5s\n",
       "presence_interval 9.5s: between 10s and 10m0s"},
      {"limits:\n  turn_timeout: 1s\n", ""},
      {"limits:\n  turn_timeout: 24h\n", ""},
      {"limits:\n  turn_timeout: 999ms\n",
       "limits.turn_timeout 999ms: between 1s and 24h0m0s"},
      {"limits:\n  turn_timeout: 24h1s\n",
       "limits.turn_timeout 24h0m1s: between 1s and 24h0m0s"},
      {"limits:\n  max_turns_per_hour: 3600\n", ""},
      {"limits:\n  max_turns_per_hour: 1\n", ""},
      {"limits:\n  max_turns_per_hour: -1\n",
       "limits.max_turns_per_hour -1: between 1 and 3600"},
      {"limits:\n  max_turns_per_hour: 3601\n",
       "limits.max_turns_per_hour 3601: between 1 and 3600"},
      {"limits:\n  cpu_quota: 1%\n", ""},
      {"limits:\n  cpu_quota: 12800%\n", ""},
      {"limits:\n  cpu_quota: 0%\n",
       "limits.cpu_quota \"0%\": a percentage of one CPU, 1% to 12800%, such "
       "as 200%"},
      {"limits:\n  cpu_quota: 12801%\n",
       "limits.cpu_quota \"12801%\": a percentage of one CPU, 1% to 12800%, "
       "such as 200%"},
      {"limits:\n  cpu_quota: \"200\"\n",
       "limits.cpu_quota \"200\": a percentage of one CPU, 1% to 12800%, such "
       "as 200%"},
      {"limits:\n  cpu_quota: 2.5%\n",
       "limits.cpu_quota \"2.5%\": a percentage of one CPU, 1% to 12800%, such "
       "as 200%"},
      {"limits:\n  cpu_quota: 2 cores\n",
       "limits.cpu_quota \"2 cores\": a percentage of one CPU, 1% to 12800%, "
       "such as 200%"},
      {"limits:\n  memory_max: 32M\n", ""},
      {"limits:\n  memory_max: 1T\n", ""},
      {"limits:\n  memory_max: 31M\n",
       "limits.memory_max \"31M\": between 32M and 1T"},
      {"limits:\n  memory_max: 1025G\n",
       "limits.memory_max \"1025G\": between 32M and 1T"},
      {"limits:\n  memory_max: 4g\n",
       "limits.memory_max \"4g\": bytes, or a number with K, M, G or T, such "
       "as 4G"},
      {"limits:\n  memory_max: 4GB\n",
       "limits.memory_max \"4GB\": bytes, or a number with K, M, G or T, such "
       "as 4G"},
      {"limits:\n  memory_max: 5000000T\n",
       "limits.memory_max \"5000000T\": too large"},
  };
  for (const auto& c : cases) {
    // The extra lines follow a manifest that is valid without them, so the one message expected is
    // due to them alone.
    auto m = Parse(s.Manifest("mail", c.extra));
    if (c.want.empty()) {
      EXPECT_TRUE(m) << c.extra << m.error().message();
    } else {
      ASSERT_FALSE(m) << c.extra;
      EXPECT_EQ(m.error().message(), c.want) << c.extra;
    }
  }
  // Two limits set together must each reach their own derived field.
  auto m = Parse(s.Manifest("mail",
                            "limits:\n  cpu_quota: 200%\n  "
                            "memory_max: 32M\n"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Limits.CPUPercent, 200);
  // 32 shifted left by 20 bits is 33554432.
  EXPECT_EQ(m->Limits.MemoryBytes, 33554432);
  // The quota's text is kept as written beside the number derived from it.
  EXPECT_EQ(m->Limits.CPUQuota, "200%");
}

TEST(Validate, CollectsEveryProblemInOrder) {
  // No scratch folder is needed, since each path here is refused by its text before the disk
  // matters. Scope is left out and so is reported as empty. The "\\0" reaches YAML as a backslash
  // and a zero, which a double-quoted YAML string turns into a NUL byte.
  std::string text =
      "version: 2\nseat: Mail\ndriver:\n  kind: exec\n  command: bin/x\n"
      "  args: [\"a\\0b\"]\nworkspace: work\nenv:\n  TRUVEL_SEAT: x\n  "
      "1X: y\n  ok_name: \"a\\0\"\nallow_senders: [\"http://x\"]\n"
      "limits:\n  max_turns_per_hour: 5000\nack_wait: 1s\n"
      "presence_interval: 1h\nsessions:\n  transcript: ~bob/t\n";
  auto m = Parse(text);
  ASSERT_FALSE(m);
  // Problems follow a fixed field order that does not depend on the order in the text. Within env
  // they follow the map's byte order: 1X, then TRUVEL_SEAT, then ok_name, although TRUVEL_SEAT is
  // written first.
  std::vector<std::string> want = {
      "version: want 1, got 2",
      "seat \"Mail\": lower-case letters, digits and inner dashes, 1-32 (a "
      "DNS label and a NATS token)",
      "scope \"\": a lower-case letter, then 1-30 lower-case letters or "
      "dashes (a seat session needs a scope)",
      "driver.command: \"bin/x\": an absolute path (never looked up on PATH)",
      "driver.args: a NUL in \"a\\x00b\"",
      "workspace: \"work\": an absolute path, or one under ~/",
      "env \"1X\": not a variable name",
      "env \"TRUVEL_SEAT\": TRUVEL_* and SPIFFE_* are the runtime's own",
      "env \"ok_name\": a NUL in the value",
      "allow_senders \"http://x\": a SPIFFE ID, spiffe://DOMAIN/PATH",
      "limits.max_turns_per_hour 5000: between 1 and 3600",
      "ack_wait 1s: between 15s and 5m0s (the seat consumer's own AckWait)",
      "presence_interval 1h0m0s: between 10s and 10m0s",
      "sessions.transcript: \"~bob/t\": ~ expands to your own home alone",
  };
  std::string joined;
  // The newline goes between messages, with none before the first or after the last, because the
  // comparison below is exact.
  for (const auto& w : want) joined += (joined.empty() ? "" : "\n") + w;
  EXPECT_EQ(m.error().message(), joined);
}

TEST(Validate, Driver) {
  testing::Scratch s;
  // Every row needs a command that exists and is executable, or a command error would join the
  // message being tested.
  std::string exe = s.exe();
  struct Case {
    std::string driver;  // the driver mapping's lines
    std::string want;    // empty: accepted
  };
  // Reserved arguments depend on the kind: exec takes resume, -p and --json, which the other
  // drivers may keep for themselves. A flag is recognised by the part before "=", so --resume=abc
  // counts as --resume. With a missing or unknown kind no reserved list applies, so -p under
  // "Exec" adds no error, while the NUL check still runs. Several acp settings on another kind
  // give one message between them.
  std::vector<Case> cases = {
      {"  kind: claude\n  command: " + exe + "\n  args: [--model, x]\n", ""},
      {"  kind: claude\n  command: " + exe +
           "\n  args: [--output-format=json]\n",
       "driver.args: \"--output-format=json\" is set by the claude driver "
       "itself"},
      {"  kind: claude\n  command: " + exe + "\n  args: [--resume=abc, -p]\n",
       "driver.args: \"--resume=abc\" is set by the claude driver itself\n"
       "driver.args: \"-p\" is set by the claude driver itself"},
      // A longer flag that merely begins like a reserved one is fine.
      {"  kind: claude\n  command: " + exe + "\n  args: [--printer, -rx]\n",
       ""},
      {"  kind: codex\n  command: " + exe + "\n  args: [resume]\n",
       "driver.args: \"resume\" is set by the codex driver itself"},
      {"  kind: codex\n  command: " + exe + "\n  args: [\"-\"]\n",
       "driver.args: \"-\" is set by the codex driver itself"},
      {"  kind: codex\n  command: " + exe + "\n  args: [--cd=/x]\n",
       "driver.args: \"--cd=/x\" is set by the codex driver itself"},
      {"  kind: exec\n  command: " + exe + "\n  args: [resume, -p, --json]\n",
       ""},
      {"  kind: claude\n  command: " + exe + "\n  idle_timeout: 5m\n",
       "driver: model, permissions, mcp_servers and idle_timeout are the acp "
       "driver's alone"},
      {"  kind: exec\n  command: " + exe +
           "\n  model: x\n  permissions: auto\n",
       "driver: model, permissions, mcp_servers and idle_timeout are the acp "
       "driver's alone"},
      {"  kind: acp\n  command: " + exe +
           "\n  model: anthropic/claude@v1:2\n  permissions: deny\n",
       ""},
      {"  kind: acp\n  command: " + exe + "\n  model: a b\n",
       "driver.model \"a b\": letters, digits and . _ : / @ -, at most 128"},
      {"  kind: acp\n  command: " + exe + "\n  permissions: Auto\n",
       "driver.permissions \"Auto\": one of auto, deny, gate"},
      {"  kind: acp\n  command: " + exe + "\n  idle_timeout: 25h\n",
       "driver.idle_timeout 25h0m0s: between 1s and 24h0m0s"},
      {"  kind: acp\n  command: " + exe + "\n  mcp_servers:\n    - name: x\n",
       "driver.mcp_servers[0]: a command (stdio) or a url (http, sse)"},
      {"  command: " + exe + "\n  args: [\"--resume\"]\n",
       "driver.kind: one of acp, claude, codex, exec"},
      {"  kind: Exec\n  command: " + exe + "\n  args: [\"a\\0\", -p]\n",
       "driver.kind \"Exec\": one of acp, claude, codex, exec\n"
       "driver.args: a NUL in \"a\\x00\""},
      {"  kind: exec\n  command: " + exe + "\n  args: [" +
           [] {
             std::string a;
             // Builds "x,x,...,x" with 65 entries, one over the limit; the comma is left out
             // before the first.
             for (int i = 0; i < 65; ++i) a += (i ? ",x" : "x");
             return a;
           }() +
           "]\n",
       "driver.args: at most 64"},
  };
  for (const auto& c : cases) {
    // The driver lines carry their own two-space indent and final newline, so they slot in under
    // the mapping and workspace starts a new top-level key.
    std::string text = "version: 1\nseat: mail\nscope: team\ndriver:\n" +
                       c.driver + "workspace: " + s.workspace() + "\n";
    auto m = Parse(text);
    if (c.want.empty()) {
      EXPECT_TRUE(m) << c.driver << m.error().message();
    } else {
      ASSERT_FALSE(m) << c.driver;
      // Comparing the full text also proves that rows with two bad arguments report both, in the
      // order they were given.
      EXPECT_EQ(m.error().message(), c.want) << c.driver;
    }
  }
}

TEST(Validate, CommandAndWorkspaceOnDisk) {
  testing::Scratch s;
  // Write applies these modes with chmod, so the umask cannot remove the group and world write
  // bits being tested.
  std::string wide = s.Write("wide", "#!/bin/sh\n", 0777);
  // Group write is accepted for a command, whereas Load refuses a manifest its group can write.
  std::string group = s.Write("group", "#!/bin/sh\n", 0775);
  std::string plain = s.Write("plain", "#!/bin/sh\n", 0644);
  std::string file = s.Write("file", "x", 0644);
  struct Case {
    std::string path, want;
  };
  // The scratch folder has execute bits too, yet is refused because it is not a file. The rows
  // with "//", "/./", a trailing slash or "*" are refused for their spelling, and the message
  // quotes the path; messages about what is on disk give it unquoted.
  std::vector<Case> cases = {
      {group, ""},
      {wide, wide + ": writable by anyone"},
      {plain, plain + ": not an executable file"},
      {s.dir(), s.dir() + ": not an executable file"},
      {"", "required: an absolute path (never looked up on PATH)"},
      {"sh", "\"sh\": an absolute path (never looked up on PATH)"},
      {"/usr/bin//claude", "\"/usr/bin//claude\": a plain, clean path"},
      {"/usr/bin/./sh", "\"/usr/bin/./sh\": a plain, clean path"},
      {"/usr/bin/", "\"/usr/bin/\": a plain, clean path"},
      {"/usr/bin/*", "\"/usr/bin/*\": a plain, clean path"},
      {s.dir() + "/nope",
       "stat " + s.dir() + "/nope: no such file or directory"},
  };
  for (const auto& c : cases) {
    // Calling the check directly gives its bare message, without the "driver.command: " that Parse
    // puts in front. An accepted path gives an Error whose text is empty.
    Error e = checkCommand(c.path);
    EXPECT_EQ(e.message(), c.want) << c.path;
  }

  // The workspace line is the fixture's last, so replacing from its key to the end swaps out that
  // line alone. The offset comes from a second call to Manifest, which works because both calls
  // produce the same text.
  auto m = Parse(s.Manifest("mail", "")
                     .replace(s.Manifest().find("workspace: "),
                              std::string::npos, "workspace: " + file + "\n"));
  ASSERT_FALSE(m);
  // A path that exists but is the wrong kind is named before the colon; the missing one below
  // appears inside the stat error instead.
  EXPECT_EQ(m.error().message(), "workspace " + file + ": not a directory");
  m = Parse(s.Manifest().replace(s.Manifest().find("workspace: "),
                                 std::string::npos,
                                 "workspace: " + s.dir() + "/gone\n"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "workspace: stat " + s.dir() + "/gone: no such file or directory");
}

TEST(Validate, Env) {
  testing::Scratch s;
  struct Case {
    std::string env, want;
  };
  // Reserved prefixes are matched by case, so truvel_seat is an ordinary variable. A name may
  // begin with an underscore, but may not be empty or contain a dash.
  std::vector<Case> cases = {
      {"  truvel_seat: x\n  _A1: y\n", ""},
      {"  TRUVEL_SEAT: x\n",
       "env \"TRUVEL_SEAT\": TRUVEL_* and SPIFFE_* are the runtime's own"},
      {"  SPIFFE_ENDPOINT_SOCKET: x\n",
       "env \"SPIFFE_ENDPOINT_SOCKET\": TRUVEL_* and SPIFFE_* are the "
       "runtime's own"},
      {"  A-B: x\n", "env \"A-B\": not a variable name"},
      {"  \"\": x\n", "env \"\": not a variable name"},
      // One error per entry: the name's, before its value's.
      {"  TRUVEL_X: \"\\0\"\n",
       "env \"TRUVEL_X\": TRUVEL_* and SPIFFE_* are the runtime's own"},
  };
  for (const auto& c : cases) {
    // The indented entries become the env mapping, and the rest of the manifest is valid, so each
    // message comes from env alone.
    auto m = Parse(s.Manifest("mail", "env:\n" + c.env));
    if (c.want.empty()) {
      EXPECT_TRUE(m) << c.env << m.error().message();
    } else {
      ASSERT_FALSE(m) << c.env;
      EXPECT_EQ(m.error().message(), c.want) << c.env;
    }
  }
  std::string many = "env:\n";
  // Sixty-five valid names, one over the limit, so the count is the sole problem.
  for (int i = 0; i < 65; ++i) many += Sprintf("  V%d: x\n", i);
  auto m = Parse(s.Manifest("mail", many));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "env: at most 64 variables");
}

TEST(Validate, AllowSenders) {
  testing::Scratch s;
  auto m = Parse(
      s.Manifest("mail",
                 "allow_senders:\n  - spiffe://corp.test/user/*\n  - "
                 "spiffe://corp.test/user/*\n  - spiffe://corp.test/*\n  - "
                 "spiffe://corp.test/*/user\n"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "allow_senders \"spiffe://corp.test/user/*\": listed twice\n"
            "allow_senders \"spiffe://corp.test/*\": at least one segment "
            "must be written out");
  std::string many = "allow_senders:\n";
  // Thirty-three distinct, well-formed entries: one over the limit, with no duplicate or syntax
  // error to blur the result.
  for (int i = 0; i < 33; ++i) {
    many += Sprintf("  - spiffe://corp.test/u%d\n", i);
  }
  m = Parse(s.Manifest("mail", many));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "allow_senders: at most 32");

  // Many bad entries: the first five, then how many more.
  std::string bad = "allow_senders:\n";
  // Twelve bad entries stay under the count limit, so each is checked. Five are spelled out and
  // the remaining seven are summed up in one line.
  for (int i = 0; i < 12; ++i) bad += Sprintf("  - http://x/%d\n", i);
  m = Parse(s.Manifest("mail", bad));
  ASSERT_FALSE(m);
  std::string want;
  for (int i = 0; i < 5; ++i) {
    want += Sprintf(
        "allow_senders \"http://x/%d\": a SPIFFE ID, "
        "spiffe://DOMAIN/PATH\n",
        i);
  }
  EXPECT_EQ(m.error().message(), want + "allow_senders: and 7 more");

  // One alias repeated in the list expands to many times the file's size:
  // refused while parsing, before any entry is checked.
  std::string bomb =
      "allow_senders: [&a \"spiffe://corp.test/" + std::string(40, 'x') + "\"";
  // Each alias costs four bytes of text but stands for a 59-byte string, so about 80 KB of input
  // would expand to well over 1 MB.
  for (int i = 0; i < 20000; ++i) bomb += ", *a";
  bomb += "]\n";
  m = Parse(s.Manifest("mail", bomb));
  ASSERT_FALSE(m);
  EXPECT_THAT(
      m.error().message(),
      ::testing::HasSubstr("yaml: document contains excessive aliasing"));
  // The error must stay short as well, instead of repeating the huge list it refuses.
  EXPECT_LT(m.error().message().size(), 1000u);
}

TEST(Validate, Transcript) {
  testing::Scratch s;
  // Doubled and trailing slashes are tidied here, whereas a command path containing them is
  // refused. The test creates nothing at this path, so acceptance does not depend on it existing.
  auto m = Parse(s.Manifest("mail", "sessions:\n  transcript: /srv//t/\n"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Sessions.Transcript, "/srv/t");
  // A ".." is refused outright instead of being resolved to /t.
  m = Parse(s.Manifest("mail", "sessions:\n  transcript: /srv/../t\n"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "sessions.transcript: \"/srv/../t\": no .. segments");
}

TEST(Patterns, SeatAndIds) {
  struct Case {
    std::string s;
    // One expectation covers both kinds of id, because ValidResumeID and ValidThreadID test the
    // same pattern.
    bool seat, id;
  };
  // Lengths are tried on both sides of each limit, 32 for seats and 128 for ids. A seat may not
  // end in a dash but an id may. The row with a trailing newline makes sure the pattern must cover
  // the whole string, not just the text before a line end.
  std::vector<Case> cases = {
      {"mail", true, true},
      {"a", true, true},
      {"a-b-9", true, true},
      {"-a", false, false},
      {"a-", false, true},
      {"Mail", false, true},
      {std::string(32, 'a'), true, true},
      {std::string(33, 'a'), false, true},
      {std::string(128, 'a'), false, true},
      {std::string(129, 'a'), false, false},
      {"a.b:c_d-e", false, true},
      {".a", false, false},
      {"mail\n", false, false},
      {"", false, false},
      {"a b", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidSeat(c.s), c.seat) << c.s;
    EXPECT_EQ(ValidResumeID(c.s), c.id) << c.s;
    EXPECT_EQ(ValidThreadID(c.s), c.id) << c.s;
  }
}

}  // namespace
}  // namespace truvel::config
