/*
 * Pins the exact JSON text of the daemon socket's requests and responses, and the rules for
 * reading that text back. Most tests send records through Marshal and Unmarshal and compare whole
 * strings, so a change in key order, in what is left out or in the wording of an error fails here.
 * The rest call the helpers in wire for times and raw text, or an event's MsgID, directly. The
 * tests share no state and can run in any order.
 */
#include "daemonclient/protocol.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace truvel::daemonclient {
namespace {

Time at(int64_t unix_ns) { return Time(Duration(unix_ns)); }

TEST(Protocol, RequestsWriteListedKeysInOrderAndLeaveEmptyOnesOut) {
  struct Case {
    std::string name;
    Request req;
    std::string want;
  };
  Request pull{.Op = "pull"};
  // Durations travel as whole nanoseconds, so the 30 seconds below must come out as wait_ns
  // 30000000000.
  pull.Pull = PullRequest{.Seat = "alice",
                          .Consumer = "auto",
                          .Batch = 1,
                          .Wait = std::chrono::seconds(30)};
  Request pub{.Op = "publish"};
  // The five bytes of Data become the eight base64 characters PGEmYj4=, so the signs < and & never
  // reach the JSON text and need no escape there.
  pub.Publish = PublishRequest{.Seat = "alice",
                               .Subject = "seats.dev.alice.out",
                               .Data = "<a&b>",
                               .Header = {{"Nats-Msg-Id", {"m1"}}},
                               .Persist = true};
  Request get{.Op = "sessions_get"};
  // Zero is a real position here: it has to be written, unlike the unset fields of the same
  // record, which are left out.
  get.SessionsGet = SessionsGetRequest{.SessionID = "th_x", .After = 0};
  Request put{.Op = "sessions_put"};
  // An empty list of turns is still written as [], while the other fields that were not set
  // disappear.
  put.SessionsPut = SessionsPutRequest{.Seat = "alice"};
  Request ack{.Op = "ack"};
  ack.Ack = AckRequest{.ID = "a1"};
  std::vector<Case> cases = {
      {"status", Request{.Op = "status"}, R"({"op":"status"})"},
      {"pull", pull,
       R"({"op":"pull","pull":{"seat":"alice","consumer":"auto","batch":1,"wait_ns":30000000000}})"},
      {"publish", pub,
       R"({"op":"publish","publish":{"seat":"alice","subject":"seats.dev.alice.out","data":"PGEmYj4=","header":{"Nats-Msg-Id":["m1"]},"persist":true}})"},
      {"after zero is kept", get,
       R"({"op":"sessions_get","sessions_get":{"sessionId":"th_x","after":0}})"},
      {"turns always written", put,
       R"({"op":"sessions_put","sessions_put":{"seat":"alice","turns":[]}})"},
      {"ack without kind", ack, R"({"op":"ack","ack":{"id":"a1"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(c.req), c.want) << c.name;
    auto back = Unmarshal<Request>(c.want);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    // Comparing the text of the record read back, and not its fields, shows that reading lost
    // nothing that writing would show.
    EXPECT_EQ(Marshal(*back), c.want) << c.name;
  }
}

TEST(Protocol, ResponsesRoundTrip) {
  Response r{.OK = true};
  Event ev{.Subject = "seats.dev.alice.inbox",
           .Data = "hi",
           .Time = at(1700000000123456789),
           .AckID = "k",
           .Stream = "S",
           .Seq = 7,
           .Delivered = 2,
           .Sender = Sender{.SPIFFEID = "spiffe://x/y", .Verified = true}};
  r.Events.push_back(ev);
  // An event with nothing but a subject still writes three keys: data becomes null and time the
  // year 1 text, while stream, seq, sender and the others are left out.
  r.Events.push_back(Event{.Subject = "s"});
  std::string want =
      R"({"ok":true,"events":[{"subject":"seats.dev.alice.inbox","data":"aGk=","time":"2023-11-14T22:13:20.123456789Z","ack_id":"k","stream":"S","seq":7,"delivered":2,"sender":{"spiffe_id":"spiffe://x/y","verified":true}},{"subject":"s","data":null,"time":"0001-01-01T00:00:00Z"}]})";
  EXPECT_EQ(Marshal(r), want);
  auto back = Unmarshal<Response>(want);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(Marshal(*back), want);
  // The times are compared as values too: all nine fraction digits must survive, and the year 1
  // text must read back as the epoch value that stands for no time.
  EXPECT_EQ(back->Events[0].Time, at(1700000000123456789));
  EXPECT_EQ(back->Events[1].Time, Time{});

  Response h{.OK = true};
  h.History = History{
      .Session = ArchivedSession{.ID = "th_1", .StartedAt = at(1000000000)},
      .Turns = {Turn{.Seq = 1,
                     .At = at(1500000000),
                     .Role = "user",
                     .Body = "q",
                     .Meta = Json::parse(R"({"z":1,"a":[true,null,1.5]})")}},
      .Next = 2};
  // 1500000000 ns is 1.5 s after the epoch, written with its trailing zeros trimmed. Empty env,
  // seat and owner are kept, and the unset lastAt gets the year 1 text. In meta, z stays before a
  // because the JSON type keeps insertion order.
  std::string hwant =
      R"({"ok":true,"history":{"session":{"id":"th_1","env":"","seat":"","owner":"","startedAt":"1970-01-01T00:00:01Z","lastAt":"0001-01-01T00:00:00Z"},"turns":[{"seq":1,"at":"1970-01-01T00:00:01.5Z","role":"user","body":"q","meta":{"z":1,"a":[true,null,1.5]}}],"next":2}})";
  EXPECT_EQ(Marshal(h), hwant);
  auto hb = Unmarshal<Response>(hwant);
  ASSERT_TRUE(hb) << hb.error().message();
  EXPECT_EQ(Marshal(*hb), hwant);

  // The code comes first and the message second in the call, but the message is written first,
  // under error.
  EXPECT_EQ(Marshal(Response::Refuse("no_seat", "no open seat session")),
            R"({"ok":false,"error":"no open seat session","code":"no_seat"})");
}

// Puts each value into two turns of a history response and one turn of a sessions_put request, so
// that both ways to a Turn are covered, and a list element after the first as well.
TEST(Protocol, TurnMetaPassesThroughAsItsOwnText) {
  // Number spellings that a parsed value would change, an escape, nesting,
  // a key read without regard to case, and a null that is copied as well.
  struct Case {
    std::string in, want;
  };
  // Only spaces outside strings go and < and > in strings are escaped; digits stay as spelled. So
  // 0.50 keeps its last zero, and the 30-digit number is not rounded as a double would be.
  std::vector<Case> cases = {
      {R"({"v": 1.0, "big": 123456789012345678901234567890, "e": 1E2})",
       R"({"v":1.0,"big":123456789012345678901234567890,"e":1E2})"},
      {R"([ {"a": ["}", "\"]"]}, 0.50 ])", R"([{"a":["}","\"]"]},0.50])"},
      {R"("<b>")", R"("\u003cb\u003e")"},
      {"-0", "-0"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    std::string turn = R"({"seq":1,"at":"0001-01-01T00:00:00Z","role":"user",)"
                       R"("body":"b","META":)" +
                       c.in + "}";
    std::string turnWant =
        R"({"seq":1,"at":"0001-01-01T00:00:00Z","role":"user","body":"b",)"
        R"("meta":)" +
        c.want + "}";
    std::string hist = R"({"ok":true,"history":{"turns":[)" + turn + "," +
                       turn + R"(],"next":5}})";
    auto resp = Unmarshal<Response>(hist);
    ASSERT_TRUE(resp) << c.in << ": " << resp.error().message();
    ASSERT_TRUE(resp->History);
    ASSERT_EQ(resp->History->Turns.size(), 2u);
    for (const Turn& t : resp->History->Turns) {
      EXPECT_EQ(Marshal(t), turnWant) << c.in;
    }
    std::string put =
        R"({"op":"sessions_put","sessions_put":{"turns":[)" + turn + "]}}";
    auto req = Unmarshal<Request>(put);
    ASSERT_TRUE(req) << c.in << ": " << req.error().message();
    EXPECT_EQ(
        Marshal(*req),
        R"({"op":"sessions_put","sessions_put":{"turns":[)" + turnWant + "]}}")
        << c.in;
  }
  // The turns of a list written with spaces are told apart by their ends.
  auto spaced = Unmarshal<History>(
      " { \"turns\" : [ { \"meta\" : [ 1.0 , \"]\" ] } ,\n\t{ \"meta\" : 2.50 "
      "} "
      ", { } ] } ");
  ASSERT_TRUE(spaced) << spaced.error().message();
  // The brackets inside strings must not end an element early, and the empty third object counts
  // as a turn without meta.
  ASSERT_EQ(spaced->Turns.size(), 3u);
  EXPECT_EQ(RawText(spaced->Turns[0].Meta), R"([1.0,"]"])");
  EXPECT_EQ(RawText(spaced->Turns[1].Meta), "2.50");
  EXPECT_TRUE(wire::RawEmpty(spaced->Turns[2].Meta));
  // An object is not a list, and a list that breaks off is refused rather than read up to the
  // break.
  EXPECT_FALSE(wire::RawElements("{}"));
  EXPECT_FALSE(wire::RawElements("[1,"));

  // Absent stays absent.
  auto bare = Unmarshal<Turn>(R"({"seq":2,"role":"r","body":""})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(wire::RawEmpty(bare->Meta));
  // An absent meta is left out again, whereas a meta given as null in the cases above is written
  // back as null.
  EXPECT_EQ(Marshal(*bare),
            R"({"seq":2,"at":"0001-01-01T00:00:00Z","role":"r","body":""})");
}

TEST(Protocol, ReadingIgnoresCaseAndUnknownKeysAndRefusesWrongTypes) {
  // OK, Status and Version match their lower-case keys, Extra is skipped, and the null sessions
  // counts as not given instead of as a wrong type.
  auto r = Unmarshal<Response>(
      R"({"OK":true,"Extra":1,"Status":{"Version":"v1","sessions":null,"nats":{"url":"u","connected":true}}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->OK);
  ASSERT_TRUE(r->Status);
  EXPECT_EQ(r->Status->Version, "v1");
  EXPECT_TRUE(r->Status->NATS.Connected);

  struct Bad {
    std::string text;
  };
  // Each text has one fault: a string for a bool, an object for a list, a negative and a
  // fractional seq, bad base64, a bad time, a list at the top, and text after the closing brace.
  for (const auto& b : std::vector<Bad>{
           {R"({"ok":"yes"})"},
           {R"({"ok":true,"events":{}})"},
           {R"({"ok":true,"events":[{"seq":-1}]})"},
           {R"({"ok":true,"events":[{"seq":1.5}]})"},
           {R"({"ok":true,"events":[{"data":"***"}]})"},
           {R"({"ok":true,"events":[{"time":"yesterday"}]})"},
           {R"([1])"},
           {R"({"ok":true} x)"},
       }) {
    EXPECT_FALSE(Unmarshal<Response>(b.text)) << b.text;
  }
}

// The raw text kept for "meta" and what FromJson read come from the same
// member, by the one rule of base's reader: the last match not null.
TEST(Protocol, ARepeatedKeyIsReadOnceByOneRule) {
  auto turn = Unmarshal<Turn>(R"({"meta":2,"meta":1})");
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_EQ(RawText(turn->Meta), "1");
  // The last match is null and is passed over, so META wins over the first meta. Its text stays
  // 1.0 and does not become 1.
  auto folded = Unmarshal<Turn>(R"({"meta":2,"META":1.0,"meta":null})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(RawText(folded->Meta), "1.0");

  // The two spellings are the same key, and the later record replaces the earlier one whole. Body
  // and raw meta are both checked, because a reader that chose the member separately for each
  // could pair second with m1.
  auto req = Unmarshal<Request>(
      R"({"op":"sessions_put",)"
      R"("sessions_put":{"turns":[{"body":"first","meta":"m1"}]},)"
      R"("Sessions_Put":{"turns":[{"body":"second","meta":"m2"}]}})");
  ASSERT_TRUE(req) << req.error().message();
  ASSERT_TRUE(req->SessionsPut);
  ASSERT_EQ(req->SessionsPut->Turns.size(), 1u);
  EXPECT_EQ(req->SessionsPut->Turns[0].Body, "second");
  EXPECT_EQ(RawText(req->SessionsPut->Turns[0].Meta), R"("m2")");

  // An exact match has no precedence: the later SEAT beats the earlier seat.
  auto seat = Unmarshal<SessionRequest>(R"({"seat":"a","SEAT":"b"})");
  ASSERT_TRUE(seat);
  EXPECT_EQ(seat->Seat, "b");
}

// The same texts as base's JsonReader, nested records named by their key.
TEST(Protocol, FaultsReadAsJsonReaderWritesThem) {
  struct Case {
    std::string text, want;
  };
  // Each level puts its own field name in front, so a bad seq inside events reads as field
  // "events": field "seq": and then the fault. List elements add no index, and a fault in the top
  // value has no prefix.
  for (
      const auto& c : std::vector<Case>{
          {R"({"ok":"yes"})", R"(field "ok": want bool, got string)"},
          {R"({"ok":true,"events":{}})",
           R"(field "events": want array, got object)"},
          {R"({"events":[{"seq":-1}]})",
           R"(field "events": field "seq": -1 out of range for uint64)"},
          {R"({"events":[{"seq":1.5}]})",
           R"(field "events": field "seq": want integer, got 1.5)"},
          {R"({"events":[5]})", R"(field "events": want object, got number)"},
          {R"({"status":{"nats":{"url":1}}})",
           R"(field "status": field "nats": field "url": want string, got number)"},
          {R"({"events":[{"time":"2023-02-31T00:00:00Z"}]})",
           R"(field "events": field "time": parsing time "2023-02-31T00:00:00Z": day out of range)"},
          {R"([1])", "want object, got array"},
      }) {
    auto r = Unmarshal<Response>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Trailing data after a NUL is trailing data all the same.
  EXPECT_FALSE(Unmarshal<Request>(std::string("{\"op\":\"status\"}\0 x", 19)));
}

TEST(Protocol, TimesKeepNanosecondsAndReadOffsets) {
  // The offset of one hour is taken off, so 23:59:59.5 becomes 22:59:59.5 in UTC. The day exists
  // because 2024 is a leap year.
  auto t = wire::ParseTime("2024-02-29T23:59:59.5+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(wire::FormatTime(*t), "2024-02-29T22:59:59.5Z");
  // One nanosecond before the epoch must borrow from the second before it; rounding toward zero
  // would put it in 1970.
  EXPECT_EQ(wire::FormatTime(at(-1)), "1969-12-31T23:59:59.999999999Z");
  // The T between date and time and an offset at the end are both required.
  EXPECT_FALSE(wire::ParseTime("2024-02-29 23:59:59Z"));
  EXPECT_FALSE(wire::ParseTime("2024-02-29T23:59:59"));
  // One parser: impossible dates and unwritable years are refused.
  for (const char* bad : {"2023-02-31T00:00:00Z", "2023-04-31T00:00:00Z",
                          "1678-01-01T00:00:00+23:59"}) {
    EXPECT_FALSE(wire::ParseTime(bad)) << bad;
  }
  EXPECT_EQ(wire::FormatTime(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(wire::FormatTime(Time{}), FormatRFC3339Nano(Time{}));
}

TEST(Protocol, EventHeaderValueAndMsgID) {
  struct Case {
    Header header;
    std::string want;
  };
  // The header's name matches in any case, and its value is used only if it has no space and at
  // most 200 characters: 200 pass, 201 do not. Otherwise the id is stream and sequence, S.42. In
  // the fifth case the upper-case name sorts first in the map, and its empty list must not hide
  // the second entry.
  for (const auto& c : std::vector<Case>{
           {{{"nats-msg-id", {"abc"}}}, "abc"},
           {{{"Nats-Msg-Id", {"a b"}}}, "S.42"},
           {{{"Nats-Msg-Id", {std::string(201, 'x')}}}, "S.42"},
           {{{"Nats-Msg-Id", {std::string(200, 'x')}}}, std::string(200, 'x')},
           {{{"NATS-MSG-ID", {}}, {"nats-msg-id", {"z"}}}, "z"},
           {{}, "S.42"},
       }) {
    Event ev{.Header = c.header, .Stream = "S", .Seq = 42};
    EXPECT_EQ(ev.MsgID(), c.want);
  }
}

}  // namespace
}  // namespace truvel::daemonclient
