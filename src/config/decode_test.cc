// Decoding: strictness, shapes, and inputs that must fail cleanly.
#include <string>
#include <vector>

#include "config/manifest.h"
#include "config/testutil.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace truvel::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The text sets every key the decoder knows, the two mcp_servers entries sharing theirs out. It
// goes through Parse, so validation has also run and filled in the derived fields.
TEST(Parse, DecodesEveryField) {
  testing::Scratch s;
  std::string text = R"(version: 1
seat: mail
scope: team-a
driver:
  kind: acp
  command: )" + s.exe() +
                     R"(
  args: [--verbose, "x y", 1]
  model: "claude-sonnet-4"
  permissions: gate
  idle_timeout: 90s
  mcp_servers:
    - name: docs
      url: https://docs.example.com/mcp
      type: http
      headers: {Authorization: "Bearer x"}
    - name: local
      command: )" + s.exe() +
                     R"(
      args: [--stdio]
      env: {TOKEN: abc, EMPTY: }
workspace: )" + s.workspace() +
                     R"(
env:
  LANG: C.UTF-8
  NUM: 42
allow_senders:
  - spiffe://corp.test/user/*
limits:
  turn_timeout: 10m
  max_turns_per_hour: 0x10
  cpu_quota: 200%
  memory_max: 4G
ack_wait: "1m30s"
sessions:
  enabled: yes
  transcript: ~/t.jsonl
presence_interval: 30s
)";
  auto m = Parse(text);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, 1);
  EXPECT_EQ(m->Scope, "team-a");
  // The unquoted 1 is an integer scalar, but strList takes a non-null scalar's text whatever its
  // tag, so it arrives as "1".
  EXPECT_EQ(m->Driver.Args,
            (std::vector<std::string>{"--verbose", "x y", "1"}));
  EXPECT_EQ(m->Driver.Model, "claude-sonnet-4");
  EXPECT_EQ(m->Driver.IdleTimeout, std::chrono::seconds(90));
  ASSERT_EQ(m->Driver.MCPServers.size(), 2u);
  EXPECT_EQ(m->Driver.MCPServers[0].Headers.at("Authorization"), "Bearer x");
  // `EMPTY: ` has a null value, which strMap stores as empty text; were the key dropped, at()
  // would throw.
  EXPECT_EQ(m->Driver.MCPServers[1].Env.at("EMPTY"), "");
  EXPECT_EQ(m->Env.at("NUM"), "42");
  EXPECT_EQ(m->Limits.MaxTurnsPerHour, 16);
  // No key sets CPUPercent or MemoryBytes: validation derives them from 200% and 4G. 4 << 30 is
  // 4294967296, too large for a 32-bit int, hence the cast below.
  EXPECT_EQ(m->Limits.CPUPercent, 200);
  EXPECT_EQ(m->Limits.MemoryBytes, int64_t(4) << 30);
  EXPECT_EQ(m->AckWait, std::chrono::seconds(90));
  // A plain yes arrives tagged !!str, and boolean accepts it as a YAML 1.1 word.
  EXPECT_TRUE(m->Sessions.Enabled);
  EXPECT_EQ(m->Sessions.Transcript, Getenv("HOME") + "/t.jsonl");
  EXPECT_EQ(m->PresenceInterval, std::chrono::seconds(30));
  // Parse sees only text; load sets File after Parse returns.
  EXPECT_TRUE(m->File.empty());
}

TEST(Parse, DecodingErrors) {
  testing::Scratch s;
  struct Case {
    std::string name, extra, want;
  };
  std::vector<Case> cases = {
      {"misspelt key", "ack_wiat: 5m\n",
       "line 8: unknown key ack_wiat in the manifest"},
      {"unknown key with control characters", "\"a\\0b\": 1\n",
       "line 8: unknown key \"a\\x00b\" in the manifest"},
      {"nested unknown key", "limits:\n  cpu: 1\n",
       "line 9: unknown key cpu in limits"},
      {"every shape error at once",
       "env: [a]\nlimits:\n  max_turns_per_hour: many\nsessions:\n  enabled: "
       "2\n",
       "line 8: cannot unmarshal !!seq into map[string]string\n"
       "line 10: cannot unmarshal !!str `many` into int64\n"
       "line 12: cannot unmarshal !!int `2` into bool"},
      {"long value shortened", "allow_senders: spiffe://corp.test/a\n",
       "line 8: cannot unmarshal !!str "
       "`spiffe:...` into []string"},
      {"quoted number is text", "limits:\n  max_turns_per_hour: \"5\"\n",
       "line 9: cannot unmarshal !!str `5` into "
       "int64"},
      {"duplicate key", "seat: post\n",
       "line 8: mapping key \"seat\" already "
       "defined at line 2"},
      {"unquoted number as duration", "ack_wait: 30\n",
       "line 8: \"30\" is not a duration with a unit, such as 30s, 5m or 1h"},
      {"duration without unit, quoted", "ack_wait: \"30\"\n",
       "line 8: \"30\" is not a duration with a unit, such as 30s, 5m or 1h"},
      {"duration as a list", "presence_interval: [1m]\n",
       "line 8: \"\" is not a duration with a unit, such as 30s, 5m or 1h"},
      {"nested duration", "limits:\n  turn_timeout: 1y\n",
       "line 9: \"1y\" is not a duration with a unit, such as 30s, 5m or 1h"},
      {"driver not a mapping", "sessions: on\n",
       "line 8: cannot unmarshal !!str `on` into "
       "config.Sessions"},
      {"explicit bool tag on other text", "sessions:\n  enabled: !!bool on\n",
       "line 9: cannot unmarshal !!bool `on` into "
       "bool"},
      {"explicit bool tag on nothing", "sessions:\n  enabled: !!bool\n",
       "line 9: cannot unmarshal !!bool `` into "
       "bool"},
      {"control characters in a shown value",
       "limits:\n  max_turns_per_hour: \"1\\n\\e[2J\"\n",
       "line 9: cannot unmarshal !!str "
       "\"1\\n\\x1b[2J\" into int64"},
      {"an empty sender is no sender list", "allow_senders:\n  -\n",
       "allow_senders \"\": a SPIFFE ID, spiffe://DOMAIN/PATH"},
      {"a null sender is no sender list", "allow_senders: [~]\n",
       "allow_senders \"\": a SPIFFE ID, spiffe://DOMAIN/PATH"},
  };
  for (const auto& c : cases) {
    auto m = Parse(s.Manifest("mail", c.extra));
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.want) << c.name;
  }
}

// A null leaves AckWait at zero, and validation turns zero into the default of five minutes, so an
// empty value, ~ and "0" all end up the same.
TEST(Parse, DurationsAndNulls) {
  testing::Scratch s;
  struct Case {
    std::string extra;
    Duration want;
  };
  // The zero has to be quoted: a bare 0 would be an integer, which duration refuses. 1m0.5s is
  // 60000 ms + 500 ms = 60500 ms.
  std::vector<Case> cases = {
      {"ack_wait: 30s\n", std::chrono::seconds(30)},
      {"ack_wait: '30s'\n", std::chrono::seconds(30)},
      {"ack_wait: \"0\"\n", std::chrono::minutes(5)},  // zero is unset
      {"ack_wait:\n", std::chrono::minutes(5)},
      {"ack_wait: ~\n", std::chrono::minutes(5)},
      {"ack_wait: 1m0.5s\n", std::chrono::milliseconds(60500)},
      {"ack_wait: 20000ms\n", std::chrono::seconds(20)},
  };
  for (const auto& c : cases) {
    auto m = Parse(s.Manifest("mail", c.extra));
    ASSERT_TRUE(m) << c.extra << m.error().message();
    EXPECT_EQ(m->AckWait, c.want) << c.extra;
  }
}

TEST(Parse, IntegerForms) {
  testing::Scratch s;
  struct Case {
    std::string in;
    int64_t want;  // 0: refused with `err`
    std::string err;
  };
  // 0x1F is 16 + 15 = 31, 0o17 is 8 + 7 = 15 and 0b101 is 4 + 1 = 5. 9223372036854775808 is 2^63,
  // one more than int64_t holds, so it is tagged !!int yet yields no value. 1e3 is a whole number
  // but tagged !!float, and is refused for that.
  std::vector<Case> cases = {
      {"25", 25, ""},
      {"+25", 25, ""},
      {"1_000", 1000, ""},
      {"0x1F", 31, ""},
      {"0o17", 15, ""},
      {"0b101", 5, ""},
      {"1.5", 0, "cannot unmarshal !!float `1.5` into int64"},
      {"9223372036854775808", 0,
       "cannot unmarshal !!int `9223372...` into int64"},
      {"1e3", 0, "cannot unmarshal !!float `1e3` into int64"},
      {"true", 0, "cannot unmarshal !!bool `true` into int64"},
      {"[1]", 0, "cannot unmarshal !!seq into int64"},
  };
  for (const auto& c : cases) {
    auto m = Parse(
        s.Manifest("mail", "limits:\n  max_turns_per_hour: " + c.in + "\n"));
    if (c.err.empty()) {
      ASSERT_TRUE(m) << c.in << ": " << m.error().message();
      EXPECT_EQ(m->Limits.MaxTurnsPerHour, c.want) << c.in;
    } else {
      ASSERT_FALSE(m) << c.in;
      EXPECT_EQ(m.error().message(), "line 9: " + c.err) << c.in;
    }
  }
}

// Parse decodes the first document, then asks the stream for a second, and validates only when
// there is none. A further document and an error while looking for one give the same message, so
// the broken text is not reported as a YAML error.
TEST(Parse, Documents) {
  testing::Scratch s;
  struct Case {
    std::string name, text, want;
  };
  std::vector<Case> cases = {
      {"empty", "", "empty manifest"},
      {"comment only", "# nothing here\n\n", "empty manifest"},
      {"two documents", s.Manifest() + "---\nseat: x\n",
       "one yaml document per manifest"},
      {"an empty second document", s.Manifest() + "---\n",
       "one yaml document per manifest"},
      {"broken text after the first", s.Manifest() + "...\n\"open\n",
       "one yaml document per manifest"},
      {"top level a list", "- a\n",
       "line 1: cannot unmarshal !!seq into "
       "config.Manifest"},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.text);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.want) << c.name;
  }
  // An explicit end of document is fine.
  EXPECT_TRUE(Parse(s.Manifest() + "...\n"));
  // So are a byte order mark and CRLF line ends, as editors write them.
  auto bom = Parse("\xef\xbb\xbf" + s.Manifest());
  EXPECT_TRUE(bom) << bom.error().message();
  std::string crlf;
  for (char c : s.Manifest())
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto m = Parse("\xef\xbb\xbf" + crlf);
  ASSERT_TRUE(m) << m.error().message();
  // A carriage return left at the end of a line would show up here as part of the path.
  EXPECT_EQ(m->Workspace, s.workspace());
  // Only a leading one: any other is content.
  EXPECT_FALSE(Parse("\xef\xbb\xbf\xef\xbb\xbf" + s.Manifest()));
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Whatever arrives, the answer is one clear error, never a crash or a hang.
TEST(Parse, HostileInput) {
  std::string garbage;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. It must not be
  // zero, or the shifts and xors below would yield zero for ever.
  uint32_t x = 2463534242u;
  for (int i = 0; i < 4096; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    garbage += char(x & 0xff);
  }
  // Anchor a holds ten items and each later line ten aliases to the one before, so g stands for
  // 10^7 items in a few hundred bytes. The expected error comes from the YAML layer, before the
  // decoder could call a an unknown key.
  std::string bomb =
      "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
      "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
      "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
      "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
      "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
      "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
      "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n";
  struct Case {
    std::string name, text, want;
  };
  // Here want is only the start of the message, which leaves the rest of the parser's wording
  // free. The NUL case passes its length, 10, because a plain C string would end at the NUL. The
  // 64 KiB line is valid YAML, one long string, so it is the decoder that refuses it.
  std::vector<Case> cases = {
      {"binary garbage", garbage, "yaml: line "},
      {"NUL bytes", std::string("seat: a\0b\n", 10), "yaml: line 1: "},
      {"invalid UTF-8", "seat: \xff\xfe\n", "yaml: line 1: invalid"},
      {"truncated UTF-8", "seat: caf\xc3", "yaml: line 1: "},
      {"deep flow nesting", repeat("[", 100000),
       "yaml: line 1: exceeded max depth of 100"},
      {"deep block nesting",
       [] {
         std::string t;
         // Every key sits one space deeper than the last: 200 nested mappings, twice the allowed
         // depth.
         for (int i = 0; i < 200; ++i) t += std::string(i, ' ') + "a:\n";
         return t;
       }(),
       "yaml: line 100: exceeded max depth of 100"},
      {"one 64 KiB line", repeat("x", 65536),
       "line 1: cannot unmarshal !!str "
       "`xxxxxxx...` into config.Manifest"},
      {"64 KiB key", repeat("k", 65536) + ": v\n", "yaml: line "},
      {"alias bomb", bomb, "yaml: document contains excessive aliasing"},
      {"unknown anchor", "seat: *nope\n",
       "yaml: line 1: unknown anchor 'nope' referenced"},
      {"self-referencing anchor", "a: &x [*x]\n",
       "yaml: line 1: unknown anchor 'x' referenced"},
      {"unterminated quote", "seat: \"mail\nscope: x\n", "yaml: line "},
      {"tab indentation", "driver:\n\tkind: exec\n", "yaml: line 2: "},
      {"stray line", "seat: mail\nscope\nworkspace: x\n", "yaml: line "},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.text);
    ASSERT_FALSE(m) << c.name;
    EXPECT_THAT(m.error().message(), StartsWith(c.want)) << c.name;
    // A NUL echoed from the input would cut the message short wherever it is handled as a C
    // string.
    EXPECT_EQ(m.error().message().find('\0'), std::string::npos) << c.name;
  }
}

// The counterpart of the alias bomb: the limit on aliasing must not refuse a plain alias, which
// strMap sees as the ordinary scalar mail.
TEST(Parse, AliasesWithinBoundsWork) {
  testing::Scratch s;
  std::string text =
      "version: 1\nseat: &n mail\nscope: team\ndriver:\n  "
      "kind: exec\n  command: " +
      s.exe() + "\nworkspace: " + s.workspace() + "\nenv:\n  SEAT: *n\n";
  auto m = Parse(text);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Env.at("SEAT"), "mail");
}

}  // namespace
}  // namespace truvel::config
