/*
 * Pins the wire format byte for byte. The first two tests encode a record, compare the line,
 * decode it and encode again; the second line matches only if decoding lost no field that the
 * first one shows. The last test covers what the reader tolerates and what it must refuse.
 */
#include "control/protocol.h"

#include <gtest/gtest.h>

namespace truvel::control {
namespace {

TEST(ProtocolTest, RequestLeavesOutEmptyKeys) {
  struct Case {
    Request r;
    std::string line;
  };
  Case cases[] = {
      {Request{.Op = "detach"}, R"({"op":"detach"})"},
      {Request{}, R"({"op":""})"},
      {Request{.Op = "attach", .Seat = "s", .Thread = "t", .Resume = "r"},
       R"({"op":"attach","seat":"s","thread":"t","resume":"r"})"},
      {Request{.Op = "bind",
               .Seat = "s",
               .Thread = "t",
               .Resume = "r",
               .Archive = "abcdefgh",
               .ArchiveSeq = 12},
       R"({"op":"bind","seat":"s","thread":"t","resume":"r","archive":"abcdefgh","archive_seq":12})"},
      {Request{.Op = "permit", .ID = "perm-1", .Option = "allow_once"},
       R"({"op":"permit","id":"perm-1","option":"allow_once"})"},
      {Request{.Op = "prompt", .Text = "a<b>&c"},
       R"({"op":"prompt","text":"a\u003cb\u003e\u0026c"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeLine(c.r), c.line + "\n");
    auto back = DecodeRequest(c.line);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(EncodeLine(*back), c.line + "\n");
  }
}

TEST(ProtocolTest, EventKeysInOrder) {
  // Each field is set to something other than its zero value, since a field left at zero would
  // vanish from the line and its place in the order would go untested. The second option has just
  // an id, so its name and kind must be left out.
  Event e{
      .Type = "permission",
      .At = FromUnix(1700000000, 5),
      .Seat = "s",
      .Thread = "t",
      .Turn = "local-1",
      .Source = "local",
      .MsgID = "m",
      .Sender = "spiffe://x (unverified)",
      .Text = "x",
      .Kind = "done",
      .Reason = "r",
      .ResumeID = "res",
      .Error = "e",
      .Fatal = true,
      .Tool = "tool",
      .ToolKind = "edit",
      .Status = "pending",
      .Input = "in",
      .Outcome = "out",
      .ID = "perm-1",
      .Options = {{.ID = "a", .Name = "Allow", .Kind = "allow_once"},
                  {.ID = "b"}},
      .Position = 2,
      .Driver = "acp",
      .State = "busy",
      .Session = "open",
      .Re = "prompt",
  };
  std::string line = EncodeLine(e);
  std::string want =
      R"({"type":"permission","time":")" + FormatRFC3339Nano(e.At) +
      R"j(","seat":"s","thread":"t","turn":"local-1","source":"local","msg_id":"m","sender":"spiffe://x (unverified)","text":"x","kind":"done","reason":"r","resume_id":"res","error":"e","fatal":true,"tool":"tool","tool_kind":"edit","status":"pending","input":"in","outcome":"out","id":"perm-1","options":[{"id":"a","name":"Allow","kind":"allow_once"},{"id":"b"}],"position":2,"driver":"acp","state":"busy","session":"open","re":"prompt"})j"
      "\n";
  EXPECT_EQ(line, want);
  auto back = DecodeEvent(line.substr(0, line.size() - 1));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(EncodeLine(*back), want);
  // Checked apart from the text: the 5 nanoseconds must survive the trip.
  EXPECT_EQ(back->At, e.At);
}

TEST(ProtocolTest, EventWithOnlyTypeAndTime) {
  EXPECT_EQ(EncodeLine(Event{.Type = "state"}),
            R"({"type":"state","time":"0001-01-01T00:00:00Z"})"
            "\n");
}

TEST(ProtocolTest, Reading) {
  // Keys of any letter case, unknown keys ignored.
  auto r = DecodeRequest(R"({"OP":"bind","Seat":"s","x":1,"ARCHIVE_SEQ":3})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Op, "bind");
  EXPECT_EQ(r->Seat, "s");
  EXPECT_EQ(r->ArchiveSeq, 3);

  auto ev = DecodeEvent(R"({"type":"x","time":"2024-05-01T10:00:00.5+02:00"})");
  ASSERT_TRUE(ev) << ev.error().message();
  // 10:00:00.5 at +02:00 is 08:00:00.5 UTC: 1714521600 for midnight plus 28800 seconds gives
  // 1714550400, and the half second is 500000000 nanoseconds.
  EXPECT_EQ(ev->At, FromUnix(1714550400, 500000000));

  // In turn: no text, no JSON, an array instead of an object, a number for a string, a string for
  // a number, and text after the object.
  for (std::string_view bad :
       {"", "nope", "[1]", R"({"op":3})", R"({"op":"bind","archive_seq":"1"})",
        R"({"op":"a"} x)"}) {
    EXPECT_FALSE(DecodeRequest(bad)) << bad;
  }
  // The third line is refused for the number inside its one option, so a bad entry fails the whole
  // event.
  for (std::string_view bad :
       {R"({"type":1})", R"({"type":"x","time":"yesterday"})",
        R"({"type":"x","options":[{"id":2}]})", R"({"fatal":"yes"})"}) {
    EXPECT_FALSE(DecodeEvent(bad)) << bad;
  }
}

}  // namespace
}  // namespace truvel::control
