/*
 * Feeds lists of seat events to a renderer that writes into a string and compares the whole
 * output, as text, as JSON lines and in terminal style. The events of one list share one renderer,
 * so an open line or a turn already streamed carries over from event to event, while each list
 * starts afresh. The remaining tests call the helpers beside the renderer directly: cutting a text
 * to its first line, finding the tail of an input line that fits a width, and matching a typed
 * answer to an option.
 */
#include "cli/attach_render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/writer.h"
#include "cli/attach_term.h"

namespace truvel::cli {
namespace {

using control::Event;
using control::Option;

// Shared by the permission question and the answer tests. The third label is empty, so the
// question must show the id o3 in its place, and o3 is also the first reject kind that "no" has to
// find.
const std::vector<Option> kAllowTwice = {
    {"o1", "Allow", "allow_once"},
    {"o2", "Always", "allow_always"},
    {"o3", "", "reject_once"},
};

struct Case {
  const char* name;
  std::vector<Event> events;
  std::string want;
};

// Plays all events through one renderer and returns what it wrote. An Error is false on success,
// so EXPECT_FALSE demands that each write succeeded.
std::string render(const std::vector<Event>& events, bool json,
                   renderStyle style = {}, bool own = false) {
  StringWriter out;
  renderer r(out, json, style);
  // Comes before the events because ownership is looked up while an event is rendered: it decides
  // between "yours" and the name of another source.
  if (own) r.addOwn("local-1");
  for (const auto& e : events) EXPECT_FALSE(r.render(e));
  return out.str();
}

// In the first case "Hel" and "lo" leave a line open, so the summary must begin with a line feed,
// and the finished turn's text "Hello" is left out because t1 has already streamed. The second
// case has no chunks, so there the text is printed ahead of the summary.
TEST(Renderer, EachEventKindAsText) {
  // Over the 200-byte limit with no line feed inside, so the cut is marked by "…" directly after
  // the last x. A cut at a line feed puts a space before the mark, as in "line one …".
  std::string inbox300(300, 'x');
  std::vector<Case> cases = {
      {"chunks stream and the answer is not printed twice",
       {{.Type = "chunk", .Turn = "t1", .Text = "Hel"},
        {.Type = "chunk", .Turn = "t1", .Text = "lo"},
        {.Type = "turn.finished",
         .Turn = "t1",
         .Text = "Hello",
         .Kind = "end_turn"}},
       "Hello\n<< t1 end_turn\n"},
      {"an unstreamed answer comes before its summary",
       {{.Type = "turn.finished",
         .Turn = "t1",
         .Text = "Hi\nthere",
         .Kind = "end_turn",
         .Reason = "stop",
         .ResumeID = "s-9"}},
       "Hi\nthere\n<< t1 end_turn: stop (session s-9)\n"},
      {"a failed turn",
       {{.Type = "chunk", .Turn = "t1", .Text = "par"},
        {.Type = "turn.finished", .Turn = "t1", .Error = "exit status 2"}},
       "par\n<< t1 failed: exit status 2\n"},
      {"tools with and without a kind",
       {{.Type = "tool", .Tool = "read", .ToolKind = "fs", .Status = "done"},
        {.Type = "tool", .Tool = "grep", .Status = "pending"}},
       "   [tool] read (fs) done\n   [tool] grep pending\n"},
      {"errors and notices",
       {{.Type = "error", .Error = "boom", .Fatal = true},
        {.Type = "notice", .Text = "permission perm-1: o1"}},
       "!! boom\n   . permission perm-1: o1\n"},
      {"only the paused and offline states show",
       {{.Type = "state", .State = "busy"},
        {.Type = "state", .State = "paused"},
        {.Type = "state", .State = "idle"},
        {.Type = "state", .State = "offline"}},
       "   . the seat is paused\n   . the seat is offline\n"},
      {"inbox announcements by their first line",
       {{.Type = "nats.inbox",
         .Thread = "th",
         .MsgID = "m1",
         .Sender = "spiffe://x/a (unverified)",
         .Text = "  line one\nline two"},
        {.Type = "nats.inbox", .MsgID = "m2", .Text = inbox300}},
       "** NATS inbox message m1, thread th, from spiffe://x/a (unverified): "
       "line one …\n"
       "** NATS inbox message m2: " +
           std::string(200, 'x') + "…\n"},
      {"a permission question",
       {{.Type = "permission",
         .Turn = "local-3",
         .Tool = "write",
         .ToolKind = "edit",
         .Input = "{\"path\":\"a\"}",
         .ID = "perm-1",
         .Options = kAllowTwice}},
       "?? local-3 asks to run write (edit)\n"
       "   input: {\"path\":\"a\"}\n"
       "   [1] Allow (allow_once)  [2] Always (allow_always)  [3] o3 "
       "(reject_once)\n"
       "   answer: y (allow once), n (reject), or a number\n"},
      {"a permission decided",
       {{.Type = "permission", .Tool = "write", .Outcome = "allowed"}},
       "   [permission] write: allowed\n"},
      {"queued turns",
       {{.Type = "turn.queued", .Turn = "local-1"},
        {.Type = "turn.queued",
         .Turn = "local-2",
         .Text = "no session",
         .Position = 2}},
       "   . local-2 queued, 2 turn(s) ahead\n   . no session\n"},
      {"turns of others",
       {{.Type = "turn.started",
         .Turn = "m1",
         .Source = "nats",
         .Text = "hi\nmore"},
        {.Type = "turn.started",
         .Thread = "t",
         .Turn = "local-7",
         .Source = "local",
         .Text = "yo"}},
       ">> m1 from the NATS inbox: hi …\n"
       ">> local-7 from another client, thread t: yo\n"},
      {"types with nothing to show",
       {{.Type = "attached"}, {.Type = "bound"}, {.Type = "plan"}},
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.events, false), c.want) << c.name;
  }
  // Stands outside the table because the table's loop marks no turn as this client's own.
  EXPECT_EQ(
      render({{.Type = "turn.started", .Thread = "local", .Turn = "local-1"}},
             false, {}, true),
      ">> local-1 (yours, thread local)\n");
}

TEST(Renderer, JSONModeWritesEveryEventAsALine) {
  StringWriter out;
  renderer r(out, true);
  EXPECT_FALSE(r.render({.Type = "attached", .Seat = "s", .Thread = "local"}));
  EXPECT_FALSE(r.render({.Type = "chunk", .Text = "<a&b>"}));
  // Succeeds but adds nothing: the expected output ends with the chunk's line, so a program
  // reading it meets events alone.
  EXPECT_FALSE(r.notice("detached"));
  EXPECT_EQ(out.str(),
            "{\"type\":\"attached\",\"time\":\"0001-01-01T00:00:00Z\","
            "\"seat\":\"s\",\"thread\":\"local\"}\n"
            "{\"type\":\"chunk\",\"time\":\"0001-01-01T00:00:00Z\","
            "\"text\":\"\\u003ca\\u0026b\\u003e\"}\n");
}

// A carriage return just before a line feed is dropped, while the lone one between b and c is
// shown as \x0d.
TEST(Renderer, OnATerminal) {
  std::vector<Event> events = {
      {.Type = "chunk", .Turn = "t", .Text = "a\x1b[2Jb\rc\r\n"},
      {.Type = "turn.finished", .Turn = "t", .Kind = "end_turn"},
      {.Type = "error", .Error = "bad\x07"},
  };
  // Control characters from the seat are shown, not obeyed.
  EXPECT_EQ(render(events, false, {.terminal = true}),
            "a\\x1b[2Jb\\x0dc\n<< t end_turn\n!! bad\\x07\n");
  // The raw escape bytes expected here are the renderer's own colours: each coloured line is reset
  // before its line feed, and streamed chunk text stays uncoloured.
  EXPECT_EQ(render(events, false, {.terminal = true, .colour = true}),
            "a\\x1b[2Jb\\x0dc\n\x1b[32m<< t end_turn\x1b[0m\n"
            "\x1b[1;31m!! bad\\x07\x1b[0m\n");
}

TEST(Renderer, BytesThatAreNotUTF8ReachATerminalAsTheirValue) {
  std::vector<Event> events = {
      {.Type = "notice",
       .Text = "a\x9b"
               "b\xc3"},
      {.Type = "chunk", .Turn = "t", .Text = "\xc2\x85!\n"},  // U+0085, C1
  };
  EXPECT_EQ(render(events, false, {.terminal = true}),
            "   . a\\x9bb\\xc3\n\\u0085!\n");
}

// The mark is not counted in the 200 bytes: 199 letters before a line feed stay whole and gain "
// …". Trimming applies to the whole text before the cut, which is why "one\r" keeps its carriage
// return.
TEST(FirstLine, CutsAtTheFirstLineAnd200Bytes) {
  struct {
    std::string in, want;
  } cases[] = {
      {"  plain  ", "plain"},
      {"one\ntwo", "one …"},
      {"\n\n  one\r\ntwo\n", "one\r …"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "…"},
      {std::string(199, 'a') + "\nb", std::string(199, 'a') + " " + "…"},
      {"", ""},
      // Never half a character: é is two bytes, 日 three.
      {[] {
         // 101 characters of two bytes make 202 bytes; the limit of 200 falls between two
         // characters, so exactly 100 remain.
         std::string s;
         for (int i = 0; i < 101; i++) s += "é";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 100; i++) s += "é";
         return s + "…";
       }()},
      {"a" +
           [] {
             // One byte and 100 two-byte characters make 201 bytes. Byte 200 is the first half of
             // the last é, so the cut moves back to 199 bytes, which is "a" and 99 characters.
             std::string s;
             for (int i = 0; i < 100; i++) s += "é";
             return s;
           }(),
       "a" +
           [] {
             std::string s;
             for (int i = 0; i < 99; i++) s += "é";
             return s + "…";
           }()},
      {std::string(199, 'a') + "日", std::string(199, 'a') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstLine(c.in), c.want) << c.in;
}

TEST(InputLine, TheTailThatFitsIsMeasuredInColumns) {
  struct {
    std::string text;
    int room;
    std::string tail;
    int cols;
  } cases[] = {
      {"abc", 5, "abc", 3},
      {"abcdef", 4, "cdef", 4},
      {"日本語", 5, "本語", 4},  // three would take six columns
      {"日本語", 6, "日本語", 6},
      {"a日", 2, "日", 2},
      {"日", 1, "", 0},
      {"e\u0301x", 2, "e\u0301x", 2},  // a combining mark takes none
      {"ab\xff", 2, "b\xff", 2},       // a stray byte: one column
      {"", 3, "", 0},
  };
  for (const auto& c : cases) {
    // Starts at a value no case expects, so a call that left the count unset would fail.
    int cols = -1;
    // The result is a byte offset, found by walking back from the end. For "日本語" in 5 columns, 語
    // and 本 use 4 and 日 would make 6, so it is 3. When nothing fits it equals the size, which
    // substr accepts and turns into an empty tail.
    size_t start = fitTail(c.text, c.room, &cols);
    EXPECT_EQ(c.text.substr(start), c.tail) << c.text << " in " << c.room;
    EXPECT_EQ(cols, c.cols) << c.text << " in " << c.room;
  }
}

// Words such as "ALLOW" match in any case, but an id must match exactly: "a2" is found and "A2" is
// not. Places count from 1, so "0" and "3" miss a list of two, and 99999999999, too large for a
// 32-bit int, must give no option instead of wrapping round to one.
TEST(PickOption, AnswersToAQuestion) {
  // Without a reject kind, "n" must yield nothing; falling back to some other option would allow
  // what the user refused.
  const std::vector<Option> noReject = {{"a1", "Allow", "allow_once"},
                                        {"a2", "Always", "allow_always"}};
  struct {
    const std::vector<Option>* opts;
    std::string answer;
    const char* want;  // the option id, or null for none
  } cases[] = {
      {&noReject, "Y", "a1"},         {&noReject, "yes", "a1"},
      {&noReject, "ALLOW", "a1"},     {&noReject, "2", "a2"},
      {&noReject, "n", nullptr},      {&noReject, "maybe", nullptr},
      {&noReject, "0", nullptr},      {&noReject, "3", nullptr},
      {&noReject, "a2", "a2"},        {&noReject, "A2", nullptr},
      {&kAllowTwice, "no", "o3"},     {&kAllowTwice, "Deny", "o3"},
      {&kAllowTwice, "reject", "o3"}, {&kAllowTwice, "99999999999", nullptr},
  };
  for (const auto& c : cases) {
    const Option* got = pickOption(*c.opts, c.answer);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.answer;
    } else {
      // Ends the test on null, since the next line reads through the pointer.
      ASSERT_NE(got, nullptr) << c.answer;
      EXPECT_EQ(got->ID, c.want) << c.answer;
    }
  }
}

}  // namespace
}  // namespace truvel::cli
