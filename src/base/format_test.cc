/*
 * Checks the formatting functions against fixed expected strings, and the error functions by
 * searching error chains. The two table tests, Verbs and Quote, compare their rows in a loop with
 * EXPECT_EQ, so a wrong row does not stop the rows after it. The other two build chains with
 * Errorf and then look through them with Is and As. The tests share no state.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace truvel {
namespace {

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  Error e = Error::New("boom");
  // The got column is computed while the array is built, so the Sprintf calls have all run before
  // the first comparison. Some rows pin rules that are easy to break: the sign counts toward a
  // zero-padded width, so %05d of -42 is five characters; the double nearest to 1.005 lies just
  // below it, so %.2f gives 1.00; %.1q cuts the text to one rune before quoting, so the quotes are
  // not counted.
  const Case cases[] = {
      {Sprintf("%s and %v", "a", std::string("b")), "a and b"},
      {Sprintf("%d %d %d", 0, -42, uint64_t(18446744073709551615ULL)),
       "0 -42 18446744073709551615"},
      {Sprintf("%04o", 0644), "0644"},
      {Sprintf("%04o", 0), "0000"},
      {Sprintf("%04o", 07777), "7777"},
      {Sprintf("%t %t", true, false), "true false"},
      {Sprintf("%v", true), "true"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {Sprintf("err: %v / %s / %w", e, e, e), "err: boom / boom / boom"},
      {Sprintf("%v", Duration(std::chrono::seconds(90))), "1m30s"},
      {Sprintf("%-5s|%5s|", "ab", "cd"), "ab   |   cd|"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%.2f", 1.005), "1.00"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s %s", "a"), "a %!s(MISSING)"},
      {Sprintf("%s", "a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%v", Error()), "<nil>"},
      // Floats print in Go's shortest %v form, exponents from 1e+06.
      {Sprintf("%v %v %v", 1e6, 123456.0, 1e21), "1e+06 123456 1e+21"},
      {Sprintf("%v %v %g", 0.0001, 0.00001, 2.5), "0.0001 1e-05 2.5"},
      {Sprintf("%v %v %f", NAN, -INFINITY, INFINITY), "NaN -Inf +Inf"},
      // Widths and precisions count runes, not bytes.
      {Sprintf("%-4s|%4s|", "\u00e9", "\u00e9"), "\u00e9   |   \u00e9|"},
      {Sprintf("%.2s|%.1q", "h\u00e9llo", "\u00e9t\u00e9"),
       "h\u00e9|\"\u00e9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Quote, GoForms) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\a\b\f\r\v", "\"\\a\\b\\f\\r\\v\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // é stays
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xc2\xa0", "\"\\u00a0\""},  // no-break space
      {"\xc2\x85", "\"\\u0085\""},  // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},       // private use plane
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},       // encoded surrogate
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                // overlong
      {"\xe2\x82", "\"\\xe2\\x82\""},                // truncated
      {"\xcd\xb8", "\"\\u0378\""},                   // unassigned
      {"\xc2\xad", "\"\\u00ad\""},                   // soft hyphen
      {"\xe2\x80\x8b", "\"\\u200b\""},               // zero-width space
      {"\xf0\x9d\x85\xb3", "\"\\U0001d173\""},       // format control
      {"\xf0\xb1\x8d\x90", "\"\xf0\xb1\x8d\x90\""},  // Unicode 15.0
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Errorf, WrapsTheErrorOfW) {
  Error root = Error::New("root");
  Error mid = Errorf("journal %s: %w", "/x", root);
  Error top = Errorf("seat %q: %w", "a", mid);
  EXPECT_EQ(top.message(), "seat \"a\": journal /x: root");
  EXPECT_TRUE(Is(top, root));
  EXPECT_TRUE(Is(top, mid));
  // An error with equal text is still no match: Is goes by identity, not by wording.
  EXPECT_FALSE(Is(top, Error::New("root")));
  // %v prints without wrapping.
  EXPECT_FALSE(Is(Errorf("x: %v", root), root));
  // The %w argument is found by position, past other verbs.
  EXPECT_TRUE(Is(Errorf("%d %s %q %w", 1, "a", "b", root), root));
}

struct Code {
  std::string code;
};

TEST(Error, TypedPayloadThroughTheChain) {
  Error typed = Error::Typed(Code{"seat_busy"}, "busy");
  Error wrapped = Errorf("daemon: %w", typed);
  const Code* c = As<Code>(wrapped);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, "seat_busy");
  EXPECT_EQ(As<Code>(Error::New("x")), nullptr);
  // A type that is nowhere in the chain gives null, even though the chain does hold a payload of
  // another type.
  EXPECT_EQ(As<int>(wrapped), nullptr);
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Is(Error(), Error()));
}

}  // namespace
}  // namespace truvel
