// Aligned columns, as Go's text/tabwriter with flags 0: input cells end at
// a tab; each column of a block of consecutive lines that share it is as
// wide as its widest cell (counted in runes) plus the padding, filled with
// the pad character, at least minwidth wide. The text after a line's last
// tab is not part of any column and is written as it is. A form feed ends
// the line and the blocks above it; text between two 0xFF bytes (Go's
// Escape) is one piece of a cell, tabs and newlines included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/writer.h"

namespace truvel {

class TabWriter {
 public:
  // `out` must outlive the writer. `padchar` is not a tab (tab stops are
  // not supported).
  explicit TabWriter(Writer* out, int minwidth = 0, int padding = 2,
                     char padchar = ' ');
  TabWriter(const TabWriter&) = delete;
  TabWriter& operator=(const TabWriter&) = delete;

  // Buffers `text`; nothing reaches `out` before Flush.
  void Write(std::string_view text);
  // Formats everything buffered, writes it to `out` in one Write and
  // returns that write's error.
  Error Flush();

  // The formatted form of `text` (what Write + Flush would write).
  static std::string Format(std::string_view text, int minwidth = 0,
                            int padding = 2, char padchar = ' ');

 private:
  Writer* out_;
  int minwidth_;
  int padding_;
  char padchar_;
  std::string buf_;
};

}  // namespace truvel
