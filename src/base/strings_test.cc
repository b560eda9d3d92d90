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

TEST(EscapeControls, Table) {
  struct Case {
    std::string in;
    LineBreaks lines;
    std::string want;
  };
  const Case cases[] = {
      {"plain é ✓", LineBreaks::kEscape, "plain é ✓"},
      {"a\x1b[2Jb", LineBreaks::kEscape, "a\\x1b[2Jb"},
      {"del\x7f", LineBreaks::kKeep, "del\\x7f"},
      {"c1 \xc2\x85 \xc2\x9f \xc2\xa0", LineBreaks::kEscape,
       "c1 \\u0085 \\u009f \xc2\xa0"},
      {"one\ntwo\tx\r", LineBreaks::kEscape, "one\\x0atwo\\x09x\\x0d"},
      {"one\ntwo\tx\r", LineBreaks::kKeep, "one\ntwo\tx\\x0d"},
      {"one\ntwo\tx", LineBreaks::kJoin, "one; two\\x09x"},
      {"\xc2", LineBreaks::kEscape, "\xc2"},  // a cut sequence stays as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in, c.lines), c.want) << c.in;
  }
}

}  // namespace
}  // namespace truvel
