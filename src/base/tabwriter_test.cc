/*
 * Checks column alignment through the static Format, with a table of inputs and their exact
 * outputs, then the buffering path, where text written in pieces comes out on Flush and a failing
 * destination's error is handed back by it.
 */
#include "base/tabwriter.h"

#include <gtest/gtest.h>

namespace truvel {
namespace {

// The cases run with Format's defaults: minwidth 0, padding 2, spaces. In the first one the widest
// cell of column one is "longname" with 8 runes, so the column is 10 wide and "SEAT" is followed
// by 6 spaces.
TEST(TabWriter, Aligns) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"table with empty last cell",
       "SEAT\tDRIVER\tSESSION\na\texec\topen\nlongname\tclaude\t\n",
       "SEAT      DRIVER  SESSION\n"
       "a         exec    open\n"
       "longname  claude  \n"},
      {"a line without tabs splits blocks", "aaaa\tb\nc\nd\te\n",
       "aaaa  b\nc\nd  e\n"},
      {"a shorter line ends the inner column only",
       "a\tb\tc\naa\tbbbb\naaa\tb\tc\n", "a    b  c\naa   bbbb\naaa  b  c\n"},
      {"width counts runes", "\xc3\xa9\tx\nab\ty\n", "\xc3\xa9   x\nab  y\n"},
      {"no final newline", "a\tb", "a  b"},
      {"empty cells still take the padding", "\tx\n\ty\n", "  x\n  y\n"},
      {"blank line in between", "a\tb\n\ncc\td\n", "a  b\n\ncc  d\n"},
      {"no tabs at all", "one\ntwo\n", "one\ntwo\n"},
      {"", "", ""},
      {"a last cell ended by a tab is not in a column", "x\ty\na\t", "x  y\na"},
      {"each invalid byte counts as one rune", "\x80\x80\tx\nab\ty\n",
       "\x80\x80  x\nab  y\n"},
      {"escaped text keeps its tabs, its width leaves out the escapes",
       "\xff"
       "a\tb\xff\tx\nc\ty\n",
       "\xff"
       "a\tb\xff  x\nc    y\n"},
      {"a form feed ends the line as a newline", "a\tb\fcc\td\n",
       "a  b\ncc  d\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TabWriter::Format(c.in), c.want) << c.name;
  }
}

TEST(TabWriter, BuffersUntilFlushAndReportsWriteErrors) {
  StringWriter out;
  TabWriter tw(&out);
  // The pieces break in the middle of lines, so cells must be found in the joined text and not per
  // Write. "ccc" makes the column 3 + 2 = 5 wide, which gives "a" 4 spaces.
  tw.Write("a\t");
  tw.Write("b\nccc\t");
  tw.Write("d\n");
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(tw.Flush().ok());
  EXPECT_EQ(out.str(), "a    b\nccc  d\n");

  struct Broken : Writer {
    Error Write(std::string_view) override { return Error::New("disk full"); }
  } broken;
  TabWriter bad(&broken);
  bad.Write("x\ty\n");
  EXPECT_EQ(bad.Flush().message(), "disk full");
}

}  // namespace
}  // namespace truvel
