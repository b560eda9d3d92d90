/*
 * Checks how Antigravity transcripts are parsed, picked and located on disk. The parsing tests
 * build JSON lines with step(), feed them through parse() and compare the turns with
 * expectTurns(). The tests on files lay out a brain folder inside a TempDir with writeFile(),
 * which can set modification times, because those times supply the date of undated turns and
 * decide which conversation is latest. Within such a test each step builds on the files left by
 * the step before, so the order of the blocks matters.
 */
#include "transcript/antigravity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/writer.h"

namespace truvel::transcript {
namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/agy-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes `text` at `path` (folders made) with modification time `mtime`
// (Unix seconds) when given.
void writeFile(const std::string& path, const std::string& text,
               int64_t mtime = 0) {
  // The calls return an error that tests true when set, so ASSERT_FALSE means success. A failing
  // ASSERT here leaves only this helper; the test that called it carries on.
  ASSERT_FALSE(MkdirAll(Dir(path), 0700));
  ASSERT_FALSE(WriteFileAtomic(path, text, 0600));
  if (mtime != 0) {
    timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  }
}

// Builds one transcript line by plain concatenation. Nothing is escaped, so callers write JSON
// escapes themselves (`\\n` in the source is a line feed in the JSON), and `extra` is raw
// `"key":value` text. A negative `idx` leaves step_index out.
std::string step(int idx, const std::string& type, const std::string& content,
                 const std::string& extra = "") {
  std::string s = "{";
  if (idx >= 0) s += "\"step_index\":" + std::to_string(idx) + ",";
  s += "\"type\":\"" + type + "\",\"content\":\"" + content + "\"";
  if (!extra.empty()) s += "," + extra;
  return s + "}\n";
}

// Turns that no dated step precedes get `fallback` as their time. When parsing fails, the failure
// is recorded and an empty Parsed returned, so the test goes on to its own checks.
Parsed parse(const std::string& text, Time fallback = FromUnix(5000)) {
  StringReader in(text);
  auto p = ParseAntigravity(in, fallback);
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : Parsed{};
}

struct Want {
  std::string Role, Body;
  int64_t Step;
  Time At;
};

// The sizes are asserted first because the loop indexes both vectors; the number printed with a
// mismatch is the turn's position.
void expectTurns(const std::vector<Turn>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].Role, want[i].Role) << i;
    EXPECT_EQ(got[i].Body, want[i].Body) << i;
    EXPECT_EQ(got[i].Step, want[i].Step) << i;
    EXPECT_EQ(got[i].At, want[i].At) << i;
  }
}

TEST(AntigravityTest, PlainConversation) {
  // Eight steps give five turns: step 2 is a planner response whose source is the user, step 3 is
  // a command, and step 6 has nothing but blanks.
  std::string text =
      step(0, "USER_INPUT",
           "<USER_REQUEST>\\n  fix the build \\n</USER_REQUEST>\\n"
           "<ADDITIONAL_METADATA>open files: a.go</ADDITIONAL_METADATA>",
           R"("source":"USER_EXPLICIT","created_at":"2025-03-01T10:00:00Z")") +
      step(1, "PLANNER_RESPONSE", "  done: it builds\\n",
           R"("source":"MODEL","created_at":"2025-03-01T10:00:05.25+01:00")") +
      step(2, "PLANNER_RESPONSE", "typed by the user",
           R"("source":"USER_EXPLICIT")") +
      step(3, "RUN_COMMAND", "ls") +
      step(4, "USER_INPUT", "what now?<ADDITIONAL_METADATA>x") +
      step(5, "USER_INPUT", "plain ask") + step(6, "PLANNER_RESPONSE", "   ") +
      step(7, "USER_INPUT", "<USER_REQUEST>no end tag  ");
  text.pop_back();  // the last line needs no line feed
  Parsed p = parse(text);
  EXPECT_FALSE(p.Truncated);
  Time t0 = FromUnix(1740823200);
  // 10:00:05.25+01:00 is 09:00:05.25 UTC, hence one hour back and 5.25 seconds on from t0. The
  // later steps carry no time and take over t1, although it is earlier than t0.
  Time t1 = FromUnix(1740823200 - 3600 + 5, 250000000);
  expectTurns(p.Turns, {
                           {"user", "fix the build", 0, t0},
                           {"assistant", "done: it builds", 1, t1},
                           {"user", "what now?", 4, t1},
                           {"user", "plain ask", 5, t1},
                           {"user", "no end tag", 7, t1},
                       });
}

TEST(AntigravityTest, OrderTimesAndOddLines) {
  std::string text =
      "\n   \n" +                                  // blank: not counted
      step(-1, "USER_INPUT", "first, no index") +  // line 1
      "not json at all\n" +                        // line 2, skipped
      R"({"step_index":"3","type":"USER_INPUT","content":"bad type"})"
      "\n" +
      "[1,2]\n" +  // line 4
      step(10, "PLANNER_RESPONSE", "ten",
           R"("created_at":"2025-01-01T00:00:10Z")") +
      step(-1, "USER_INPUT", "line six") +  // line 6
      step(2, "USER_INPUT", "two", R"("created_at":"yesterday")") +
      step(6, "PLANNER_RESPONSE", "six again") +  // same step as line 6
      step(-1, "USER_INPUT", "last, no newline").substr(0, 30);
  // The last line is cut short on purpose: no line feed, and not JSON.
  Parsed p = parse(text);
  Time fb = FromUnix(5000);
  Time ten = FromUnix(1735689610);
  // Turns are ordered by step, and equal steps keep the order of the file: "line six" has no index
  // and takes its line number 6, ahead of the explicit 6 further down. Times are handed on in step
  // order too. "line six" comes after the dated step 10 in the file but sorts before it, so it
  // gets the fallback, as does "two" with its unreadable date.
  expectTurns(p.Turns, {
                           {"user", "first, no index", 1, fb},
                           {"user", "two", 2, fb},
                           {"user", "line six", 6, fb},
                           {"assistant", "six again", 6, fb},
                           {"assistant", "ten", 10, ten},
                       });
}

TEST(AntigravityTest, TruncatedAndHugeLines) {
  std::string big(3 << 20, 'x');
  Parsed p = parse(step(0, "USER_INPUT", big) +
                   step(1, "PLANNER_RESPONSE", "cut",
                        R"("truncated_fields":["input","content"])") +
                   step(2, "PLANNER_RESPONSE", "other field cut",
                        R"("truncated_fields":["contents"])"));
  // A cut turn still counts as a turn, so three are expected below; the cut shows in this flag for
  // the whole parse.
  EXPECT_TRUE(p.Truncated);
  ASSERT_EQ(p.Turns.size(), 3u);
  // The body is 3 << 20 = 3,145,728 bytes on a single line and has to come back whole.
  EXPECT_EQ(p.Turns[0].Body, big);

  // A cut field of a step that is no turn does not count.
  Parsed q =
      parse(step(0, "RUN_COMMAND", "ls", R"("truncated_fields":["content"])") +
            step(1, "USER_INPUT", "hi"));
  EXPECT_FALSE(q.Truncated);
}

// Takes one conversation folder through its states in turn: no transcript, only the full one,
// both, a cut one beside the full one, the cut one alone, and one that cannot be read.
TEST(AntigravityTest, ReadingAConversation) {
  TempDir t;
  std::string brain = t.path() + "/brain";
  std::string logs = AntigravityLogs(brain, "conv-1");
  EXPECT_EQ(logs, brain + "/conv-1/.system_generated/logs");

  auto none = ReadAntigravity(brain, "conv-1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no Antigravity conversation conv-1: neither " + logs +
                "/transcript.jsonl nor transcript_full.jsonl exists");

  // Only the full transcript.
  writeFile(logs + "/transcript_full.jsonl", step(0, "USER_INPUT", "full"));
  auto onlyFull = ReadAntigravity(brain, "conv-1");
  ASSERT_TRUE(onlyFull) << onlyFull.error().message();
  EXPECT_EQ(onlyFull->File, logs + "/transcript_full.jsonl");

  // A whole transcript wins over the full one.
  writeFile(logs + "/transcript.jsonl", step(0, "USER_INPUT", "whole"), 1000);
  auto whole = ReadAntigravity(brain, "conv-1");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->File, logs + "/transcript.jsonl");
  ASSERT_EQ(whole->Turns.size(), 1u);
  EXPECT_EQ(whole->Turns[0].Body, "whole");
  // No time in the file: the file's modification time.
  EXPECT_EQ(whole->Turns[0].At, FromUnix(1000));

  // A cut one gives way to the full one.
  writeFile(logs + "/transcript.jsonl",
            step(0, "USER_INPUT", "cu", R"("truncated_fields":["content"])"));
  auto full = ReadAntigravity(brain, "conv-1");
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->Truncated);
  EXPECT_EQ(full->File, logs + "/transcript_full.jsonl");
  EXPECT_EQ(full->Turns[0].Body, "full");

  // Without the full one the cut one is kept, marked.
  ASSERT_FALSE(Remove(logs + "/transcript_full.jsonl"));
  auto cut = ReadAntigravity(brain, "conv-1");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->Truncated);
  EXPECT_EQ(cut->File, logs + "/transcript.jsonl");
  EXPECT_EQ(cut->Turns[0].Body, "cu");

  // A transcript that cannot be read is an error, not a missing one.
  ASSERT_FALSE(Remove(logs + "/transcript.jsonl"));
  // A folder under the transcript's name can be opened but not read, which forces a read error
  // even when the tests run as root, where permission bits would not.
  ASSERT_FALSE(MkdirAll(logs + "/transcript.jsonl", 0700));
  auto broken = ReadAntigravity(brain, "conv-1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            logs + "/transcript.jsonl: read: is a directory");
}

TEST(AntigravityTest, Latest) {
  TempDir t;
  std::string brain = t.path() + "/brain";
  auto missing = LatestAntigravity(brain);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Antigravity's conversations: open " +
                                           brain +
                                           ": no such file or directory");

  // Neither a conversation folder without a transcript nor a loose file beside the folders counts.
  // The loose file stays for the lookup further down, where its time of 9000 is newer than any
  // transcript's.
  ASSERT_FALSE(MkdirAll(brain + "/empty", 0700));
  writeFile(brain + "/stray.jsonl", "", 9000);
  auto empty = LatestAntigravity(brain);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "no Antigravity conversation has a transcript in " + brain);

  writeFile(AntigravityLogs(brain, "a") + "/transcript.jsonl", "", 2000);
  writeFile(AntigravityLogs(brain, "b") + "/transcript.jsonl", "", 1000);
  writeFile(AntigravityLogs(brain, "b") + "/transcript_full.jsonl", "", 3000);
  writeFile(AntigravityLogs(brain, "c") + "/transcript.jsonl", "", 3000);
  // A conversation is as new as its newest transcript: b counts as 3000 through its full one, not
  // 1000, and so beats a with 2000.
  auto latest = LatestAntigravity(brain);
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, "b");  // c ties, and came later
}

TEST(AntigravityTest, IDFromPath) {
  // The ID is the name of the folder directly above `.system_generated/logs`. The folders before
  // it and the file's own name do not matter, but if either of those two levels is absent the ID
  // is empty.
  struct Case {
    std::string path, id;
  };
  Case cases[] = {
      {"/home/u/.gemini/antigravity-cli/brain/abc-123/.system_generated/logs/"
       "transcript.jsonl",
       "abc-123"},
      {"/elsewhere/conv9/.system_generated/logs/x.jsonl", "conv9"},
      {"/tmp/transcript.jsonl", ""},
      {"/x/conv/logs/transcript.jsonl", ""},
      {"/x/conv/.system_generated/transcript.jsonl", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AntigravityID(c.path), c.id) << c.path;
}

TEST(AntigravityTest, Brain) {
  std::string old = Getenv("HOME");
  ::setenv("HOME", "/home/someone", 1);
  // Both results are collected and HOME is put back before anything is checked, since a failing
  // ASSERT returns at once and would leave later tests with the wrong HOME.
  auto b = AntigravityBrain();
  ::unsetenv("HOME");
  auto none = AntigravityBrain();
  ::setenv("HOME", old.c_str(), 1);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "/home/someone/.gemini/antigravity-cli/brain");
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace truvel::transcript
