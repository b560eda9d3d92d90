// The attach command's terminal: a one-line editor at the bottom of the
// screen (the kernel's own echo is off) and the seat's output above it.
//
// The input line never takes more than one row: a long line shows its
// tail. So output can always erase it with a carriage return and an erase
// to the end of the line, and a resize never leaves half an input line
// behind. While output ends in the middle of a line (an answer streaming
// in), the input line stays hidden and keys are kept; it comes back when
// the output ends its line.
#pragma once

#include <signal.h>
#include <termios.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/writer.h"

namespace truvel::cli {

// The columns `r` takes on a terminal: 2 for wide (East Asian) characters,
// 0 for combining marks, 1 for the rest.
int runeWidth(char32_t r);
// Where the tail of `s` that takes at most `room` columns begins (between
// two characters); its columns in *cols.
size_t fitTail(std::string_view s, int room, int* cols);

class terminal : public Writer {
 public:
  // Takes over the terminal on `in` (keys) and `out` (output) until
  // destroyed. Ctrl+C and SIGTERM still reach the process as signals.
  // Writes to `out` give up once ctx has fired (writeOut), so `out` should
  // be non-blocking.
  static Result<std::unique_ptr<terminal>> open(int in, int out,
                                                const Context& ctx);
  terminal(const terminal&) = delete;
  terminal& operator=(const terminal&) = delete;
  // Erases the input line and gives the terminal back as it was.
  ~terminal() override;

  // Output above the input line. Thread-safe.
  Error Write(std::string_view data) override;

  // The next line the user enters (without its line feed); ErrEOF for
  // Ctrl+D on an empty line; ctx's error when it fires. One caller at a
  // time. Lines longer than `max` end the input (ErrLineTooLong).
  Result<std::string> readLine(const Context& ctx, size_t max);

 private:
  terminal(int in, int out, const Context& ctx, const termios& saved,
           UniqueFd winchRead, UniqueFd winchWrite);
  Error out(std::string_view data) const;
  // The input line's bytes: erase it, then prompt and the buffer's tail.
  std::string drawLocked();
  // Takes the input line off the screen. A terminal narrowed since it was
  // drawn has re-wrapped it over more rows, all of which must go.
  std::string eraseLocked();
  int width() const;
  // Handles one byte of keyboard input. Returns 1 when a line is complete
  // (in *line), 2 for the end of input, 3 for a too long line, 0 else.
  int keyLocked(char c, size_t max, std::string* line, std::string* echo);

  const int in_, out_;
  const Context ctx_;
  const termios saved_;
  UniqueFd winch_read_, winch_write_;
  struct sigaction old_winch_ {};
  std::string pending_;  // bytes read but not handled yet; reader only
  int esc_ = 0;          // escape sequence state; reader only

  std::mutex mu_;
  std::string buf_;      // guarded by mu_
  bool shown_ = false;   // the input line is on the screen; guarded by mu_
  bool mid_ = false;     // output left a line open; guarded by mu_
  int drawn_ = 0;        // columns of the input line drawn; guarded by mu_
  int drawn_width_ = 0;  // the terminal's width then; guarded by mu_
};

}  // namespace truvel::cli
