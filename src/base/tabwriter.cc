#include "base/tabwriter.h"

#include <algorithm>

#include "base/utf8.h"

namespace truvel {

namespace {

struct Cell {
  std::string_view text;
  int width;  // in runes
};
using Line = std::vector<Cell>;

class Formatter {
 public:
  Formatter(std::vector<Line> lines, int minwidth, int padding, char padchar)
      : lines_(std::move(lines)),
        minwidth_(minwidth),
        padding_(padding),
        padchar_(padchar) {}

  std::string Run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // Go's tabwriter.format: finds the blocks of lines that have a cell in the
  // next column, sizes that column per block, and recurses to the right.
  void format(size_t line0, size_t line1) {
    size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; cur++) {
      if (column + 1 >= lines_[cur].size()) continue;
      writeLines(line0, cur);
      line0 = cur;
      int width = minwidth_;
      for (; cur < line1; cur++) {
        const Line& line = lines_[cur];
        if (column + 1 >= line.size()) break;
        width = std::max(width, line[column].width + padding_);
      }
      widths_.push_back(width);
      format(line0, cur);
      widths_.pop_back();
      // The line that ended the block has no cell here; skipping it is
      // fine, the next writeLines covers it.
      line0 = cur;
    }
    writeLines(line0, line1);
  }

  void writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; i++) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.size(); j++) {
        const Cell& c = line[j];
        out_.append(c.text);
        if (j < widths_.size()) {
          out_.append(size_t(std::max(0, widths_[j] - c.width)), padchar_);
        }
      }
      if (i + 1 < lines_.size()) out_.push_back('\n');
    }
  }

  std::vector<Line> lines_;
  int minwidth_;
  int padding_;
  char padchar_;
  std::vector<int> widths_;
  std::string out_;
};

}  // namespace

TabWriter::TabWriter(Writer* out, int minwidth, int padding, char padchar)
    : out_(out), minwidth_(minwidth), padding_(padding), padchar_(padchar) {}

void TabWriter::Write(std::string_view text) { buf_.append(text); }

Error TabWriter::Flush() {
  std::string text = Format(buf_, minwidth_, padding_, padchar_);
  buf_.clear();
  if (text.empty()) return Error();
  return out_->Write(text);
}

std::string TabWriter::Format(std::string_view text, int minwidth, int padding,
                              char padchar) {
  // Cells as Go's Writer.Write splits them. Text between two 0xFF bytes
  // (Go's Escape) is taken as it is, tabs and newlines included, and its
  // width leaves out the two escape bytes, which are still written.
  std::string out;
  std::vector<Line> lines(1);
  size_t cell = 0;     // where the current cell starts
  size_t segment = 0;  // where its text not yet counted starts
  int width = 0;
  bool escaped = false;
  auto count = [&](size_t end) {
    width += int(RuneCount(text.substr(segment, end - segment)));
    segment = end;
  };
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (escaped) {
      if (c == '\xff') {
        count(i + 1);
        width -= 2;
        escaped = false;
      }
      continue;
    }
    if (c == '\xff') {
      count(i);
      escaped = true;
    } else if (c == '\t' || c == '\v' || c == '\n' || c == '\f') {
      count(i);
      lines.back().push_back({text.substr(cell, i - cell), width});
      cell = segment = i + 1;
      width = 0;
      if (c == '\n' || c == '\f') lines.emplace_back();
      // A form feed ends the columns above it, as Go's flush there does.
      if (c == '\f') {
        out += Formatter(std::move(lines), minwidth, padding, padchar).Run();
        lines.assign(1, Line());
      }
    }
  }
  // A last cell is kept only when it holds text (an unfinished escape ends
  // at the end of the input).
  if (cell < text.size()) {
    count(text.size());
    if (escaped) width -= 2;
    lines.back().push_back({text.substr(cell), width});
  }
  out += Formatter(std::move(lines), minwidth, padding, padchar).Run();
  return out;
}

}  // namespace truvel
