/*
 * Pins the JSON text that EncodeRecord writes and the lines that DecodeRecord takes. The table
 * test goes both ways: a record is encoded, the line is compared with a literal, then decoded and
 * compared with the record it came from. The later tests probe the edges: the bytes of Result, key
 * matching, types and ranges, repeated keys and the years a time may lie in. The two functions
 * have to change together, since a line that can be written but not read is a lost record.
 */
#include "journal/record.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"

namespace truvel::journal {
namespace {

// The fraction of 0.12345 s makes the round trips prove that digits below the second survive.
const Time kAt = FromUnix(1'800'000'000, 123'450'000);

TEST(RecordTest, EncodesFieldsInOrderLeavingOutEmptyOnes) {
  const std::string at = FormatRFC3339Nano(kAt);
  struct Case {
    const char* name;
    Record r;
    std::string want;
  };
  const Case cases[] = {
      {"always written fields only",
       {.MsgID = "m", .State = "acked", .At = kAt},
       R"({"seq":0,"msg_id":"m","state":"acked","at":")" + at + R"("})"},
      {"every field",
       {.Seq = 18446744073709551615u,
        .MsgID = "inbox.7",
        .State = "finished",
        .At = kAt,
        .PGID = 4242,
        .Marker = "ops/7",
        .ThreadID = "t<1>",
        .ResumeID = "r&1",
        .ArchiveID = "a1",
        .ArchiveSeq = 3,
        .Kind = "done",
        .Result = R"({"kind":"done","text":"a\u003cb"})"},
       R"({"seq":18446744073709551615,"msg_id":"inbox.7","state":"finished","at":")" +
           at +
           R"(","pgid":4242,"marker":"ops/7","thread_id":"t\u003c1\u003e","resume_id":"r\u00261","archive_id":"a1","archive_seq":3,"kind":"done","result":{"kind":"done","text":"a\u003cb"}})"},
      {"unset time",
       {.MsgID = "thread.t", .State = "thread", .ThreadID = "t"},
       R"({"seq":0,"msg_id":"thread.t","state":"thread","at":"0001-01-01T00:00:00Z","thread_id":"t"})"},
      {"result of another JSON type",
       {.MsgID = "m", .State = "finished", .At = kAt, .Result = "[1,2.50]"},
       R"({"seq":0,"msg_id":"m","state":"finished","at":")" + at +
           R"(","result":[1,2.50]})"},
  };
  for (const Case& c : cases) {
    auto got = EncodeRecord(c.r);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    auto back = DecodeRecord(*got);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, c.r) << c.name;
  }
}

TEST(RecordTest, InvalidResultFailsToEncode) {
  // In turn: an object cut off, a word that is not JSON, two values, and a member without a value.
  // Spliced in unchecked, each would spoil the whole line.
  for (const char* bad : {"{", "nope", "1 2", "{\"a\":}"}) {
    Record r{.MsgID = "m", .State = "finished", .At = kAt, .Result = bad};
    EXPECT_FALSE(EncodeRecord(r)) << bad;
  }
}

TEST(RecordTest, ResultKeepsItsExactBytes) {
  const std::string raw = R"({ "b" : 1,"a":[1.50, "\u003c",null] })";
  auto r =
      DecodeRecord(R"({"msg_id":"m","state":"finished","result":)" + raw + "}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Result, raw);

  // An already compact value goes back out exactly as it came in.
  const std::string compact = R"({"text":"x\u0026y","n":1.0e3})";
  r = DecodeRecord(R"({"msg_id":"m","result":)" + compact + "}");
  ASSERT_TRUE(r) << r.error().message();
  auto line = EncodeRecord(*r);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("result":)" + compact + "}"), std::string::npos)
      << *line;

  // null is a value like any other: kept, and written back.
  r = DecodeRecord(R"({"msg_id":"m","result":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Result, "null");
}

TEST(RecordTest, DecodesWithLooseKeysAndStrictTypes) {
  const std::string at = FormatRFC3339Nano(kAt);
  // Msg_ID and msg_id name the same field, so the later "m" replaces "x". The unknown "extra" is
  // skipped along with its nested value, and the null kind leaves Kind empty.
  auto r = DecodeRecord(
      R"({"SEQ":5,"Msg_ID":"x","msg_id":"m","state":"running","at":")" + at +
      R"(","pgid":-7,"MARKER":"ops/5","extra":{"deep":[1]},"kind":null,)"
      R"("Thread_Id":"t","archive_seq":9})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Seq, 5u);
  EXPECT_EQ(r->MsgID, "m");
  EXPECT_EQ(r->State, "running");
  EXPECT_EQ(r->At, kAt);
  EXPECT_EQ(r->PGID, -7);
  EXPECT_EQ(r->Marker, "ops/5");
  EXPECT_EQ(r->ThreadID, "t");
  EXPECT_EQ(r->ArchiveSeq, 9);
  EXPECT_EQ(r->Kind, "");
  EXPECT_EQ(r->Result, "");

  // A line that Encode wrote reads back as the same record.
  Record full{.Seq = 9,
              .MsgID = "inbox.9",
              .State = "finished",
              .At = kAt,
              .PGID = 12,
              .Marker = "ops/9",
              .ThreadID = "t&",
              .ResumeID = "r",
              .ArchiveID = "a",
              .ArchiveSeq = 2,
              .Kind = "done",
              .Result = R"({"x":"\u003e"})"};
  auto line = EncodeRecord(full);
  ASSERT_TRUE(line);
  auto back = DecodeRecord(*line);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);

  // Escapes and text beyond ASCII; invalid UTF-8 reads as U+FFFD.
  r = DecodeRecord(
      "{\"msg_id\":\"\\u00e9\\n\xc3\xa9\",\"kind\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->MsgID, "\xc3\xa9\n\xc3\xa9");
  // The literal is split because b is a hex digit and would be read as part of the \xbd escape.
  EXPECT_EQ(r->Kind,
            "a\xef\xbf\xbd"
            "b");

  // Three entries sit just past a limit: -0 for an unsigned field, 2^64 for seq and 2^63 for pgid.
  // The raw tab fails because JSON wants control characters in strings escaped.
  for (const char* bad : {
           R"({"seq":"5","msg_id":"m"})",
           R"({"seq":-1,"msg_id":"m"})",
           R"({"seq":1.5,"msg_id":"m"})",
           R"({"msg_id":7})",
           R"({"msg_id":"m","pgid":"1"})",
           R"({"msg_id":"m","at":"yesterday"})",
           R"({"msg_id":"m","archive_seq":true})",
           R"(["msg_id","m"])",
           R"({"msg_id":"m")",
           R"({"msg_id":"m"} x)",
           "{\"msg_id\":\"a\tb\"}",
           R"({"seq":-0,"msg_id":"m"})",
           R"({"seq":18446744073709551616,"msg_id":"m"})",
           R"({"msg_id":"m","pgid":9223372036854775808})",
           "",
       }) {
    EXPECT_FALSE(DecodeRecord(bad)) << bad;
  }
}

// A number no double holds is refused as out of range, like any other
// number the field cannot take.
TEST(RecordTest, AHugeNumberIsOutOfRange) {
  auto seq = DecodeRecord(R"({"seq":1e400,"msg_id":"m"})");
  ASSERT_FALSE(seq);
  // The message quotes the number as it stood in the line, not a converted value such as infinity.
  EXPECT_EQ(seq.error().message(),
            "field \"seq\": 1e400 out of range for uint64");
  auto pgid = DecodeRecord(R"({"msg_id":"m","pgid":-1e400})");
  ASSERT_FALSE(pgid);
  EXPECT_EQ(pgid.error().message(),
            "field \"pgid\": -1e400 out of range for int64");
}

// A field named twice reads as base's reader reads it: the last member
// that is not null, whatever the case of its key; the others are not read.
TEST(RecordTest, ARepeatedFieldTakesTheLastThatIsNotNull) {
  // The first seq has the wrong type and would fail the line if it were read; the later 3 wins, so
  // it is never looked at.
  auto r =
      DecodeRecord(R"({"msg_id":"a","MSG_ID":"b","state":"x","state":null,)"
                   R"("seq":"not a number","seq":3,"result":1,"Result":null})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->MsgID, "b");
  EXPECT_EQ(r->State, "x");
  EXPECT_EQ(r->Seq, 3u);
  // The later null gives way to 1 here, though a null that stands alone is kept as Result.
  EXPECT_EQ(r->Result, "1");
}

// Every line written reads back: a time outside the years the reader
// takes is refused when encoding, not dropped at the next open.
TEST(RecordTest, TimesTheReaderRefusesAreNotWritten) {
  // The first time is one second before 1678 begins, the second is the first second of 2262: the
  // nearest whole seconds outside the range on either side.
  for (Time t : {FromUnix(-9214560001), FromUnix(9214646400)}) {
    EXPECT_FALSE(EncodeRecord({.MsgID = "m", .State = "acked", .At = t}));
  }
  // Year 1 lies outside that range too, but an unset At is the exception and must still encode.
  auto line = EncodeRecord({.MsgID = "m", .State = "acked"});
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("at":"0001-01-01T00:00:00Z")"), std::string::npos);
}

}  // namespace
}  // namespace truvel::journal
