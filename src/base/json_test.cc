/*
 * Pins the exact bytes and error texts of the JSON writers and readers against fixed expectations.
 * Tables of cases run inside single tests, and the failing input is often streamed into the
 * message. Text goes in through ParseJson, RawJson or RawMembers and is then checked through the
 * writers, JsonFind or JsonReader, so that the different paths are held to the same answers.
 * ASSERT guards many of the results before they are dereferenced, since an EXPECT would go on to
 * read a value that is not there. The tests share no state, but within one test the parsed
 * document must stay alive as long as the readers, pointers and views taken from it. The last test
 * feeds a value in growing prefixes to find where it ends.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/json_token.h"

namespace truvel {
namespace {

TEST(Json, CompactEscapesAsGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\b\f\n\r\t\x01\x1f\x7f\\", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\\\\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok\xff\xc3(", R"("ok\ufffd\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is invalid
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpCompact(Json(c.in)), c.want);
}

// The cases sit on both sides of the points where the notation changes: 1e20 is written out in
// full and 1e21 with an exponent, 0.000001 in full and 1e-7 with an exponent. The exponent has no
// padding zero, so 1e-7 must not become 1e-07. The two integer limits must not pass through a
// double, which could not hold UINT64_MAX exactly.
TEST(Json, NumbersAsGo) {
  struct Case {
    Json in;
    std::string want;
  } cases[] = {
      {Json(int64_t(INT64_MIN)), "-9223372036854775808"},
      {Json(uint64_t(UINT64_MAX)), "18446744073709551615"},
      {Json(1.5), "1.5"},
      {Json(3.0), "3"},
      {Json(-0.0), "-0"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(0.000001), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(1.25e-10), "1.25e-10"},
      {Json(0.1), "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpCompact(c.in), c.want);
}

TEST(Json, FieldOrderRawAndBytes) {
  Json j;
  j["z"] = 1;
  j["a"] = JsonBytes("hi\xff");
  // The text has loose spacing, a number with a trailing zero and a character that needs escaping.
  // Compacting drops the spaces and escapes "<", but 2.50 must stay 2.50: a parsed double would be
  // written as 2.5.
  auto raw = RawJson(" { \"k\" : [1, 2.50, \"<\"] ,\"n\":null } ");
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  j["raw"] = *raw;
  j["t"] = JsonTime(FromUnix(1700000000, 500000000));
  j["d"] = JsonDuration(std::chrono::seconds(2));
  // Times carry the local offset; only check the UTC-independent part.
  std::string out = DumpCompact(j);
  // The first 56 bytes end exactly at the closing brace of "raw". The member after it is the time,
  // whose text depends on the local zone, so the comparison has to stop there.
  EXPECT_EQ(out.substr(0, 56),
            R"({"z":1,"a":"aGn/","raw":{"k":[1,2.50,"\u003c"],"n":null})");
  // Two seconds are 2000000000 nanoseconds. The closing brace in the pattern also shows that "d"
  // is the last member, as it was the last inserted.
  EXPECT_NE(out.find(R"("d":2000000000})"), std::string::npos);
  EXPECT_TRUE(IsRawJson(*raw));
  EXPECT_EQ(RawText(*raw), R"({"k":[1,2.50,"\u003c"],"n":null})");
  EXPECT_FALSE(RawJson("{\"a\":}").has_value());
  EXPECT_FALSE(RawJson("1 2").has_value());
}

TEST(Json, IndentAsGo) {
  Json j = Json::object();
  j["a"] = 1;
  j["b"] = Json::array();
  j["c"] = Json::object();
  j["d"] = Json::array({1, Json::object({{"e", nullptr}})});
  // Brackets, colons and commas inside a string must not start new lines or gain spaces.
  j["s"] = "x: [y], {z}";
  // The raw text has a space between its brackets and still has to come out as [], like the empty
  // array in "b".
  j["r"] = *RawJson("[ ]");
  EXPECT_EQ(DumpIndent(j),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    1,\n"
            "    {\n"
            "      \"e\": null\n"
            "    }\n"
            "  ],\n"
            "  \"s\": \"x: [y], {z}\",\n"
            "  \"r\": []\n"
            "}");
  EXPECT_EQ(DumpIndent(Json::array()), "[]");
}

TEST(Json, Base64) {
  // The plain texts cover the three remainders of a length divided by 3, hence two, one or no
  // padding characters. The last case reaches both "/" and "+" of the alphabet: 00 FF FE splits
  // into the six-bit values 0, 15, 63, 62, which are A, P, / and +. It needs an explicit length
  // because it begins with a NUL.
  struct Case {
    std::string plain, coded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.coded);
    auto d = Base64Decode(c.coded);
    ASSERT_TRUE(d.has_value()) << c.coded;
    EXPECT_EQ(*d, c.plain);
  }
  // Line breaks may stand between quanta and also inside the padding, as the next case has it.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYg=="), "foob");
  EXPECT_EQ(*Base64Decode("Zg=\n=\n"), "f");
  // Offsets count the bytes of the input as given, skipped line breaks included: in "Zm9v\r\nYg"
  // the short second quantum starts at 6, not 4. Wrong or missing padding is reported where it is
  // noticed, so "Zg=" gives 3, the end of the input, and "Zm=v" gives 2, the place of the "=".
  struct Bad {
    const char* in;
    const char* msg;
  } bad[] = {// A quantum cut short is reported at its start, as Go does.
             {"Zm9", "illegal base64 data at input byte 0"},
             {"Zm9vYg", "illegal base64 data at input byte 4"},
             {"Zm9v\r\nYg", "illegal base64 data at input byte 6"},
             {"Zg=", "illegal base64 data at input byte 3"},
             {"Zm=v", "illegal base64 data at input byte 2"},
             {"Zm9v=", "illegal base64 data at input byte 4"},
             {"Z===", "illegal base64 data at input byte 1"},
             {"Zg==Zg==", "illegal base64 data at input byte 4"},
             {"Zm9v!", "illegal base64 data at input byte 4"}};
  for (const auto& b : bad) {
    auto d = Base64Decode(b.in);
    ASSERT_FALSE(d.has_value()) << b.in;
    EXPECT_EQ(d.error().message(), b.msg);
  }
}

TEST(Json, Parse) {
  auto j = ParseJson(R"( {"b":1,"a":2,"b":3} )");
  ASSERT_TRUE(j.has_value());
  // One member per key, at the place of the one that won.
  EXPECT_EQ(DumpCompact(*j), R"({"a":2,"b":3})");

  // The C++ literal holds a real 0xFF byte inside the JSON string. The parser repairs it instead
  // of refusing the text.
  auto bad_utf8 = ParseJson("\"a\xff\"");
  ASSERT_TRUE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8->get<std::string>(), "a\xef\xbf\xbd");

  // Go reads a surrogate escape that is not half of a pair as U+FFFD.
  struct Surrogate {
    const char* in;
    std::string want;
  } surrogates[] = {
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("a\udc00b")",
       "a\xef\xbf\xbd"
       "b"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, no escape
  };
  for (const auto& c : surrogates) {
    auto v = ParseJson(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  // Keys are decoded by the same rule as string values.
  auto key = ParseJson(R"({"\udfff":1})");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->begin().key(), "\xef\xbf\xbd");

  // Three nested arrays against a limit of 2 fail. The next check sits exactly at its limit of 3,
  // and the brackets inside its string must not count towards the depth.
  auto deep = ParseJson("[[[1]]]", 2);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "json: exceeded max depth");
  EXPECT_TRUE(ParseJson("[[[\"[[[[\"]]]", 3).has_value());

  auto broken = ParseJson("{\"a\":tru}");
  ASSERT_FALSE(broken.has_value());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // column and the reason open.
  EXPECT_EQ(
      broken.error().message().rfind("json: parse error at line 1, column ", 0),
      0u)
      << broken.error().message();
  EXPECT_FALSE(ParseJson("").has_value());
  EXPECT_FALSE(ParseJson("{} x").has_value());
  EXPECT_FALSE(ParseJson("\xEF\xBB\xBF{}").has_value());  // as Go refuses it
}

// Every reader refuses the same texts: what the tokenizer refuses.
TEST(Json, RefusesWhatIsNotOneValue) {
  // The texts that hold a NUL are given with a length. Without it the view would stop at the first
  // NUL, and "0\t" or {"op":"status"} would be tested instead, both of which are valid.
  for (std::string_view bad : {
           std::string_view("0\t\0", 3),
           std::string_view("{\"op\":\"status\"}\0 not JSON", 26),
           std::string_view("[1,\0 2]", 7),
           std::string_view("\0{}", 3),
           std::string_view("{} x"),
           std::string_view("[1,]"),
           std::string_view("{\"a\" 1}"),
           std::string_view("01"),
           std::string_view("-"),
           std::string_view("1."),
           std::string_view("\"a\tb\""),
           std::string_view("\"\\x\""),
           std::string_view("\"\\u12g4\""),
           std::string_view("nul"),
       }) {
    // PrintToString shows NULs and control characters as escapes, so that the trace of a failing
    // case can be read.
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    auto j = ParseJson(bad);
    EXPECT_FALSE(j.has_value());
    // EXPECT_FALSE does not leave the loop body, so the guard keeps error() from being read on a
    // parse that succeeded.
    if (!j) {
      EXPECT_TRUE(j.error().message().starts_with(
          "json: parse error at line 1, column "))
          << j.error().message();
    }
    EXPECT_FALSE(RawJson(bad).has_value());
    EXPECT_FALSE(CompactJson(bad).has_value());
  }
  EXPECT_FALSE(RawMembers(std::string_view("{\"a\":1}\0", 8)).has_value());
  // Lines and columns count from 1, and a newline starts the column again: the x is the sixth
  // character of its line.
  EXPECT_EQ(
      ParseJson("{\n\"a\": x}").error().message(),
      R"(json: parse error at line 2, column 6: invalid character "x" looking for beginning of value)");
  EXPECT_EQ(
      ParseJson("[1 2]").error().message(),
      R"(json: parse error at line 1, column 4: invalid character "2" after array element)");
  // A text that ends too early is reported one past its last byte, here column 7 of a six-byte
  // text.
  EXPECT_EQ(
      ParseJson("{\"a\":1").error().message(),
      "json: parse error at line 1, column 7: unexpected end of JSON input");
  // A NUL inside a string is a control character, escaped it is a value.
  EXPECT_FALSE(ParseJson(std::string_view("\"\0\"", 3)).has_value());
  EXPECT_EQ(ParseJson(R"("\u0000")")->get<std::string>(), std::string(1, '\0'));
  // Underflow is no error: a number too small for a double reads as zero, while one too large
  // keeps its text, as the next test shows.
  EXPECT_EQ(ParseJson("1e-400")->get<double>(), 0.0);
}

// A number no double holds is valid JSON: the value around it reads, the
// number keeps its text through every writer, and only a field that needs
// its value fails, as out of range.
TEST(Json, OutOfRangeNumberKeepsItsText) {
  auto j = ParseJson(R"({"tool":"ls","raw":{"n":1e400,"m":-2E+999},"k":7})");
  ASSERT_TRUE(j.has_value()) << j.error().message();
  EXPECT_EQ(DumpCompact(*j),
            R"({"tool":"ls","raw":{"n":1e400,"m":-2E+999},"k":7})");
  EXPECT_EQ(DumpIndent(j->at("raw")),
            "{\n  \"n\": 1e400,\n  \"m\": -2E+999\n}");
  const Json& n = j->at("raw").at("n");
  EXPECT_TRUE(IsOutOfRangeNumber(n));
  EXPECT_FALSE(n.is_number());
  EXPECT_EQ(JsonTypeName(n), "number");
  EXPECT_EQ(RawText(n), "1e400");
  EXPECT_FALSE(IsOutOfRangeNumber(ParseJson("1e300").value()));
  // Two such numbers compare by their text, and the spacing around them plays no part. Were they
  // held as doubles, 1e400 and 1e401 would both be infinity and compare equal.
  EXPECT_EQ(ParseJson("[1e400]").value(), ParseJson(" [ 1e400 ] ").value());
  EXPECT_NE(ParseJson("[1e400]").value(), ParseJson("[1e401]").value());

  struct Case {
    const char* doc;
    // The type is checked before the range: a string field reports the wrong type, and only the
    // numeric getters report out of range. In the last case Value takes the number as it is, so
    // nothing fails.
    const char* want;  // "" when the read succeeds
  } cases[] = {
      {R"({"i":1e400})", "field \"i\": 1e400 out of range for int64"},
      {R"({"d":-1e400})", "field \"d\": -1e400 out of range for float64"},
      {R"({"s":1e400})", "field \"s\": want string, got number"},
      {R"({"other":1e400,"i":3})", ""},
  };
  for (const auto& c : cases) {
    auto doc = ParseJson(c.doc);
    ASSERT_TRUE(doc.has_value()) << c.doc;
    JsonReader r(*doc);
    int64_t i = 0;
    double d = 0;
    std::string s;
    r.Int("i", &i);
    r.Double("d", &d);
    r.String("s", &s);
    Json any;
    r.Value("other", &any);
    EXPECT_EQ(r.Finish().message(), c.want) << c.doc;
  }
}

// Large objects parse in time linear in their size: the members go into
// the tree without a search per insert (the benchmark measures it).
TEST(Json, ManyKeysKeepOrderAndTheRule) {
  std::string doc = "{";
  for (int i = 0; i < 20000; i++) {
    doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  // Two repeated keys test the rule in a large object. The null for k5 loses to the earlier 5, and
  // -7 for k7 wins and takes its place at the end, so the size stays 20000.
  doc += "\"k5\":null,\"k7\":-7}";
  auto j = ParseJson(doc);
  ASSERT_TRUE(j.has_value());
  ASSERT_EQ(j->size(), 20000u);
  EXPECT_EQ(j->begin().key(), "k0");
  EXPECT_EQ(JsonFind(*j, "K5")->get<int>(), 5);   // a later null is absent
  EXPECT_EQ(JsonFind(*j, "k7")->get<int>(), -7);  // moved to where it won
  auto last = j->end();
  --last;
  EXPECT_EQ(last.key(), "k7");
  // RawMembers keeps repeated keys as separate entries, and the rule is applied only when RawFind
  // picks one. The answers must be those JsonFind gave above.
  auto members = RawMembers(doc);
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ(RawFind(*members, "k7")->value, "-7");
  EXPECT_EQ(RawFind(*members, "k5")->value, "5");
  EXPECT_EQ(RawFind(*members, "nope"), nullptr);
}

TEST(JsonReader, MatchesKeysAsGo) {
  // Some literals are split after a \x escape because such an escape takes in all hex digits that
  // follow: in "\xc5\xbfeat" the "ea" would become part of the second escape.
  struct Case {
    const char* doc;
    const char* want;
    const char* name = "seat";
  } cases[] = {
      {R"({"seat":"a"})", "a"},
      {R"({"SEAT":"a"})", "a"},
      {R"({"seat":"a","Seat":"b"})", "b"},  // the later key wins
      {R"({"Seat":"b","seat":"a"})", "a"},
      {"{\"\xc5\xbf"
       "eat\":\"long s\"}",
       "long s"},
      {R"({"seats":"x"})", "unset"},
      {R"({"seat":null})", "unset"},
      // A repeated key: the last that is not null, exact or folded alike.
      {R"({"seat":"a","SEAT":"b"})", "b"},
      {R"({"seat":"a","SEAT":"b","seat":"c"})", "c"},
      {R"({"seat":"a","SEAT":"b","seat":null})", "b"},
      {R"({"SEAT":"b","seat":"a","seat":null})", "a"},
      {R"({"seat":null,"seat":null})", "unset"},
      // Only the runes whose fold orbit holds an ASCII letter match one.
      {"{\"\xc4\xb1"
       "d\":\"dotless i\"}",
       "dotless i", "id"},
      {"{\"\xe2\x84\xaa"
       "ind\":\"kelvin\"}",
       "kelvin", "kind"},
      {"{\"\xc4\xb0"
       "d\":\"dotted I\"}",
       "unset", "id"},
  };
  for (const auto& c : cases) {
    auto j = ParseJson(c.doc);
    ASSERT_TRUE(j.has_value()) << c.doc;
    JsonReader r(*j);
    // The starting value tells a field left alone from one that was stored, which an empty string
    // would not show as clearly.
    std::string seat = "unset";
    r.String(c.name, &seat);
    EXPECT_TRUE(r.Finish().ok());
    EXPECT_EQ(seat, c.want) << c.doc;
  }
}

// Picking many names in one pass answers as JsonFind does name by name:
// folded and repeated keys, nulls, runes that fold onto ASCII, a name that
// folds onto another, and more names than one pass keeps marks for.
TEST(Json, FindEachAgreesWithFind) {
  // The key "id" comes as null, 1, null and "env" only as null, so the document holds both a value
  // between nulls and a key whose only value is null.
  std::string doc =
      "{\"seat\":\"a\",\"SEAT\":\"b\",\"id\":null,\"ID\":1,\"Id\":null,"
      "\"kind\":null,\"\xe2\x84\xaa"
      "ind\":\"kelvin\",\"\xc5\xbf"
      "cope\":2,\"env\":null,\"x\xff\":3,\"name\":{\"n\":1}";
  for (int i = 0; i < 70; i++)
    doc += ",\"f" + std::to_string(i) + "\":" + std::to_string(i);
  doc += ",\"F3\":null,\"f69\":\"last\"}";
  auto j = ParseJson(doc);
  ASSERT_TRUE(j.has_value());
  std::vector<std::string> owned = {"seat",
                                    "Seat",
                                    "id",
                                    "kind",
                                    "scope",
                                    "env",
                                    "x\xff",
                                    "name",
                                    "missing",
                                    "\xc5\xbf"
                                    "eat"};
  // With these there are 80 names. Their capital F meets the lower-case keys of the document only
  // through folding.
  for (int i = 0; i < 70; i++) owned.push_back("F" + std::to_string(i));
  // ASCII names alone take the byte-for-byte way; with others, all runes.
  std::vector<std::string_view> ascii;
  // Leaves out the two names with non-ASCII bytes. The views are taken only now that `owned` has
  // stopped growing: a reallocation would move the strings, and views into short ones could
  // dangle.
  for (const std::string& n : owned) {
    if (n.find_first_of("\xc5\xff") == std::string::npos) ascii.push_back(n);
  }
  std::vector<const Json*> some(ascii.size());
  JsonFindEach(*j, ascii, some);
  for (size_t i = 0; i < ascii.size(); i++) {
    // Compares addresses, not values: both lookups must pick the same member of the document, not
    // merely an equal one.
    EXPECT_EQ(some[i], JsonFind(*j, ascii[i])) << ascii[i];
  }
  std::vector<std::string_view> names(owned.begin(), owned.end());
  std::vector<const Json*> got(names.size());
  JsonFindEach(*j, names, got);
  for (size_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(got[i], JsonFind(*j, names[i])) << names[i];
  }
  EXPECT_EQ(got[0]->get<std::string>(), "b");
  // Of "id":null, "ID":1, "Id":null the middle member wins, since the null after it does not
  // count.
  EXPECT_EQ(got[2]->get<int>(), 1);
  EXPECT_EQ(got[5]->is_null(), true);  // only nulls: the value is null
  EXPECT_EQ(got[8], nullptr);
  EXPECT_EQ(got[names.size() - 1]->get<std::string>(), "last");
  // The results of the earlier call are still in `got`, so this also shows that a value that is
  // not an object resets the entries and does not leave old pointers in place.
  JsonFindEach(Json::array(), names, got);
  EXPECT_EQ(got[0], nullptr);
}

TEST(JsonReader, TypedGetters) {
  auto j = ParseJson(R"({"s":"x","b":true,"i":-5,"u":300,"f":2.5,
      "t":"2023-11-14T22:13:20.5Z","d":1500000000,"bytes":"aGk=",
      "list":["a",null,"c"],"map":{"k":"v"},"obj":{"x":1},"arr":[],"any":null})");
  ASSERT_TRUE(j.has_value());
  JsonReader r(*j, /*strict=*/true);
  std::string s, bytes;
  bool b = false;
  int32_t i = 0;
  uint16_t u = 0;
  double f = 0;
  Time t;
  Duration d{};
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  const Json *obj = nullptr, *arr = nullptr;
  // Starts as 1 so that the null read at the end proves that Value stored it. The other getters
  // would take a null as absent and return false.
  Json any = 1;
  // The chain stops at the first getter that returns false, so a failure there also leaves the
  // later names unasked, and the strict Finish below may then name them as unknown.
  EXPECT_TRUE(r.String("s", &s) && r.Bool("b", &b) && r.Int("i", &i) &&
              r.Int("u", &u) && r.Double("f", &f) && r.Time("t", &t) &&
              r.Duration("d", &d) && r.Bytes("bytes", &bytes) &&
              r.StringList("list", &list) && r.StringMap("map", &map) &&
              r.Object("obj", &obj) && r.Array("arr", &arr) &&
              r.Value("any", &any));
  EXPECT_TRUE(r.Finish().ok()) << r.Finish().message();
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(u, 300);
  EXPECT_EQ(f, 2.5);
  EXPECT_EQ(t, FromUnix(1700000000, 500000000));
  EXPECT_EQ(d, std::chrono::milliseconds(1500));
  EXPECT_EQ(bytes, "hi");
  // A null inside the list keeps its place as an empty string instead of being dropped, so
  // positions still match the input.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(map.at("k"), "v");
  EXPECT_EQ(obj->at("x"), 1);
  EXPECT_TRUE(arr->empty());
  EXPECT_TRUE(any.is_null());
}

// All getters run on each document, because strict mode counts a name as known only once it has
// been asked for. Getters for absent keys do nothing, so each document yields a single error. The
// integer check looks at how the number was read, not at its value: 1e2 is whole but was read as a
// double, and is refused with the text 100.
TEST(JsonReader, Errors) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"({"s":1})", "field \"s\": want string, got number"},
      {R"({"b":"yes"})", "field \"b\": want bool, got string"},
      {R"({"i8":300})", "field \"i8\": 300 out of range for int8"},
      {R"({"i8":-129})", "field \"i8\": -129 out of range for int8"},
      {R"({"u":-1})", "field \"u\": -1 out of range for uint64"},
      {R"({"i8":1.5})", "field \"i8\": want integer, got 1.5"},
      {R"({"i8":1e2})", "field \"i8\": want integer, got 100"},
      {R"({"u":1e30})", "field \"u\": want integer, got 1e+30"},
      {R"({"t":"yesterday"})",
       "field \"t\": parsing time \"yesterday\": want "
       "2006-01-02T15:04:05Z07:00"},
      {R"({"list":["a",2]})",
       "field \"list\": want array of strings, got array"},
      {R"({"s":"ok","extra":1})", "json: unknown field \"extra\""},
  };
  for (const auto& c : cases) {
    auto j = ParseJson(c.doc);
    ASSERT_TRUE(j.has_value()) << c.doc;
    JsonReader r(*j, /*strict=*/true);
    std::string s = "keep";
    bool b;
    int8_t i8;
    uint64_t u;
    Time t;
    std::vector<std::string> list;
    r.String("s", &s);
    r.Bool("b", &b);
    r.Int("i8", &i8);
    r.Int("u", &u);
    r.Time("t", &t);
    r.StringList("list", &list);
    EXPECT_EQ(r.Finish().message(), c.want) << c.doc;
  }
  auto arr = ParseJson("[1]");
  // The error is already set by the constructor, so Finish reports it without a getter having run.
  EXPECT_EQ(JsonReader(*arr).Finish().message(), "want object, got array");
  // Not strict: unknown keys are fine.
  auto j = ParseJson(R"({"extra":1})");
  JsonReader loose(*j);
  EXPECT_TRUE(loose.Finish().ok());
}

TEST(Json, RawMembersKeepBytes) {
  // The spacing, the escaped quote and the brace inside a string are there to mislead a scan that
  // merely looks for the next delimiter. The member views point into `text`, which therefore has
  // to outlive them.
  const std::string text =
      " {\"id\" : 7 , \"params\" : {\"x\" : [1, 2.50]},\n"
      " \"s\":\"a\\\"}\", \"\\u0069D\": \"esc\" } ";
  auto m = RawMembers(text);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].key, "id");
  EXPECT_EQ((*m)[0].value, "7");
  EXPECT_EQ((*m)[1].value, "{\"x\" : [1, 2.50]}");
  EXPECT_EQ((*m)[2].value, "\"a\\\"}\"");
  EXPECT_EQ((*m)[3].key, "iD");
  auto lone = RawMembers(R"({"a\ud800":1})");
  ASSERT_TRUE(lone.has_value());
  EXPECT_EQ((*lone)[0].key, "a\xef\xbf\xbd");
  // The last case-folded match wins, as for the typed reader.
  EXPECT_EQ(*RawField(text, "id"), "\"esc\"");
  EXPECT_EQ(*RawField(text, "params"), "{\"x\" : [1, 2.50]}");
  // An absent name is no error: the result holds an empty view. No present value can look like
  // that, since a JSON value has at least one byte.
  EXPECT_TRUE(RawField(text, "missing")->empty());
  // [1] is valid JSON but no object. The others are invalid, and must fail even where the first
  // member could already be read, as in {"a":1,} or {} {}.
  for (const char* bad : {"[1]", "{\"a\":1", "{\"a\" 1}", "{\"a\":1,}",
                          "{\"a\":01}", "{\"a\":\"\x01\"}", "{} {}"}) {
    EXPECT_FALSE(RawMembers(bad).has_value()) << bad;
  }
}

TEST(Json, CompactAndIndentText) {
  // The space inside the string stays, as only whitespace between tokens is dropped.
  EXPECT_EQ(*CompactJson(" [ 1 , {\"a\" : \"<b> c\"} ] "),
            "[1,{\"a\":\"\\u003cb\\u003e c\"}]");
  EXPECT_EQ(*IndentJson("{\"a\":[1,{}]}"),
            "{\n  \"a\": [\n    1,\n    {}\n  ]\n}");
  EXPECT_FALSE(CompactJson("nul").has_value());
}

}  // namespace
}  // namespace truvel

namespace truvel {
namespace {

// A value that arrives in pieces ends where it ends read whole; a number
// at the end needs the end of the input; a fault is seen as it arrives.
TEST(JsonValueEnd, FindsTheEndInPieces) {
  // The string holds a brace and an escaped quote, and the tail follows the value, so that neither
  // a character inside a string nor the text behind the value is taken for the end.
  const std::string doc = R"( {"a":["}\"",{"b":-1.5e3}],"c":"\u00e9"} tail)";
  JsonValueEnd v;
  size_t n = 0;
  Result<bool> done = false;
  while (!*done) {
    n++;
    // Each call passes the whole text so far, not only the new byte, to the same JsonValueEnd.
    done = v.Scan(std::string_view(doc).substr(0, n));
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  // The five bytes of " tail" are not part of the value. That `n` is the same number shows that
  // the end was seen on the very byte of the closing brace, with no byte beyond it needed.
  EXPECT_EQ(v.end(), doc.size() - 5);
  EXPECT_EQ(n, doc.size() - 5);

  JsonValueEnd num;
  // More digits could still follow "12", so the value is not done until the caller says that the
  // input is final.
  EXPECT_FALSE(*num.Scan("12"));
  EXPECT_TRUE(num.scalar());
  EXPECT_TRUE(*num.Scan("12", /*final=*/true));
  EXPECT_EQ(num.end(), 2u);

  JsonValueEnd bad;
  EXPECT_FALSE(*bad.Scan("{\"a\""));
  auto err = bad.Scan("{\"a\" 1");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(
      err.error().message(),
      R"(json: parse error at line 1, column 6: invalid character "1" after object key)");
  // After a fault end() is the offset of the offending byte, counted from 0, while the column in
  // the message counts from 1: 5 here and 6 there.
  EXPECT_EQ(bad.end(), 5u);
}

}  // namespace
}  // namespace truvel
