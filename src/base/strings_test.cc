#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace truvel {
namespace {

TEST(Strings, TrimSpaceAsGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" \t\r\n x y \v\f", "x y"},
      {"\u00a0\u3000x\u2028\u0085", "x"},
      {"\xc3", "\xc3"},  // a broken byte is not space
      {"x\xe2\x80", "x\xe2\x80"},
      {"   ", ""},
      {"", ""},
      {"\u00e9 ", "\u00e9"},
      {" \u00e9", "\u00e9"},
      {"\u2000a\u200a", "a"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is no space
      // Overlong forms of U+0085 and U+00A0 are invalid, not space.
      {"\xe0\x82\x85x\xe0\x82\xa0", "\xe0\x82\x85x\xe0\x82\xa0"},
      {"\xc0\xa0x", "\xc0\xa0x"},
      // A stray continuation byte before trailing space stays.
      {"x\x80 ", "x\x80"},
      {"\x80\u3000", "\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace truvel
