/*
 * Checks decoding, encoding, counting and the character classes against fixed tables. The decoding
 * cases pair valid forms of one to four bytes with the malformed ones that must give kRuneError
 * and size 1.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace truvel {
namespace {

TEST(Utf8, DecodeAsGo) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD is three bytes
      {"\xc0\xaf", kRuneError, 1},  // overlong
      {"\xe0\x80\xaf", kRuneError, 1},
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xe2\x82", kRuneError, 1},          // truncated
      {"\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    size_t size = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, &size), c.rune) << c.in;
    // The size is what separates a genuine U+FFFD, three bytes long, from an error, as both give
    // the same rune.
    EXPECT_EQ(size, c.size) << c.in;
  }
  // One each for "h" and the two-byte U+00E9, then one each for E2 and 82, whose third byte is
  // absent.
  EXPECT_EQ(RuneCount("h\xc3\xa9\xe2\x82"), 4u);  // each broken byte counts
  std::string out;
  for (char32_t r : {char32_t('x'), char32_t(0xE9), char32_t(0x20AC),
                     char32_t(0x1F600), char32_t(0xD800)}) {
    AppendRune(out, r);
  }
  // The final three bytes are U+FFFD, written in place of the surrogate U+D800.
  EXPECT_EQ(out, "x\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(Utf8, PrintAndSpaceClasses) {
  struct Case {
    char32_t r;
    bool print, space;
  };
  // The classes are independent: U+0020 is both printable and a space, U+00A0 is a space but not
  // printable, and U+200B is neither.
  const Case cases[] = {
      {' ', true, true},       {'~', true, false},
      {'\t', false, true},     {0x7F, false, false},
      {0x85, false, true},     {0xA0, false, true},
      {0xAD, false, false},                             // soft hyphen (Cf)
      {0xE9, true, false},     {0x0378, false, false},  // unassigned
      {0x0600, false, false},  {0x1680, false, true},
      {0x200B, false, false},  {0x2028, false, true},
      {0x3000, false, true},   {0xE000, false, false},  // private use
      {0xFFFD, true, false},   {0xFFFE, false, false},
      {0x1D173, false, false},  // musical format control (Cf)
      {0x1F600, true, false},  {0x31350, true, false},  // new in 15.0
      {0xE0001, false, false}, {0x10FFFF, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << uint32_t(c.r);
    EXPECT_EQ(IsSpace(c.r), c.space) << std::hex << uint32_t(c.r);
  }
}

}  // namespace
}  // namespace truvel
