#include "cli/attach_term.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cwchar>

#include "base/fs.h"
#include "base/io.h"
#include "base/utf8.h"
#include "cli/attach_out.h"

namespace truvel::cli {
namespace {

constexpr std::string_view kPrompt = "> ";

// The write end of the resize pipe of the open terminal, or -1.
std::atomic<int> winchPipe{-1};

// A signal handler, so it only loads an atomic and calls write(). A full pipe loses the byte
// without harm, as the bytes already there wake the reader.
void onWinch(int) {
  int fd = winchPipe.load();
  if (fd >= 0) {
    // The signal may land between a failed system call and the code that reads its errno.
    int saved = errno;
    (void)!write(fd, "w", 1);
    errno = saved;
  }
}

// Where the last UTF-8 character of `s` begins.
size_t lastRune(const std::string& s) {
  size_t i = s.size();
  while (i > 0) {
    --i;
    // Bytes of the form 10xxxxxx continue a character. For "aé" (61 c3 a9) the loop skips a9 and
    // stops at c3, giving 1. An empty string gives 0.
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) break;
  }
  return i;
}

}  // namespace

int runeWidth(char32_t r) {
  // The C library's table of the UTF-8 locale, on this thread only: the
  // process's own locale stays as it is.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (r < 0x80) return 1;
  if (r == kRuneError) return 1;
  int w = -1;
  if (utf8 != locale_t(0)) {
    locale_t was = uselocale(utf8);
    w = wcwidth(wchar_t(r));
    uselocale(was);
  } else if ((r >= 0x1100 && r <= 0x115f) || (r >= 0x2e80 && r <= 0xa4cf) ||
             (r >= 0xac00 && r <= 0xd7a3) || (r >= 0xf900 && r <= 0xfaff) ||
             (r >= 0xfe30 && r <= 0xfe4f) || (r >= 0xff00 && r <= 0xff60) ||
             (r >= 0xffe0 && r <= 0xffe6) || (r >= 0x1f300 && r <= 0x1faff) ||
             (r >= 0x20000 && r <= 0x3fffd)) {
    w = 2;
  }
  // What the table does not know (controls, unassigned) the terminal
  // shows somehow: count a column, so that erasing never falls short.
  return w < 0 ? 1 : w;
}

size_t fitTail(std::string_view s, int room, int* cols) {
  size_t start = s.size();
  int used = 0;
  while (start > 0) {
    size_t prev = start - 1;
    while (prev > 0 && (static_cast<unsigned char>(s[prev]) & 0xc0) == 0x80 &&
           start - prev < 4) {
      --prev;
    }
    size_t size = 0;
    char32_t r = DecodeRune(s, prev, &size);
    if (prev + size != start) {  // not one character: a stray byte
      prev = start - 1;
      r = kRuneError;
    }
    int w = runeWidth(r);
    if (used + w > room) break;
    used += w;
    start = prev;
  }
  *cols = used;
  return start;
}

Error terminal::out(std::string_view data) const {
  return writeOut(ctx_, out_, data);
}

Result<std::unique_ptr<terminal>> terminal::open(int in, int out,
                                                 const Context& ctx) {
  termios saved{};
  if (tcgetattr(in, &saved) != 0) {
    return Fail(SyscallError("tcgetattr", errno));
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(SyscallError("pipe", errno));
  }
  termios raw = saved;
  // Keys come one at a time and unechoed; Ctrl+C stays a signal. The quit
  // and suspend keys are switched off: either would leave the shell a terminal
  // that echoes nothing.
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  raw.c_cc[VQUIT] = _POSIX_VDISABLE;
  raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  if (tcsetattr(in, TCSANOW, &raw) != 0) {
    int e = errno;
    close(p[0]);
    close(p[1]);
    return Fail(SyscallError("tcsetattr", e));
  }
  auto t = std::unique_ptr<terminal>(
      new terminal(in, out, ctx, saved, UniqueFd(p[0]), UniqueFd(p[1])));
  winchPipe.store(t->winch_write_.get());
  struct sigaction sa {};
  sa.sa_handler = onWinch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, &t->old_winch_);
  {
    std::lock_guard l(t->mu_);
    t->shown_ = true;
    (void)t->out(t->drawLocked());
  }
  return t;
}

terminal::terminal(int in, int out, const Context& ctx, const termios& saved,
                   UniqueFd winchRead, UniqueFd winchWrite)
    : in_(in),
      out_(out),
      ctx_(ctx),
      saved_(saved),
      winch_read_(std::move(winchRead)),
      winch_write_(std::move(winchWrite)) {}

terminal::~terminal() {
  sigaction(SIGWINCH, &old_winch_, nullptr);
  winchPipe.store(-1);
  {
    std::lock_guard l(mu_);
    if (shown_)
      (void)out(eraseLocked());
    else if (mid_)
      (void)out("\n");
    shown_ = false;
  }
  tcsetattr(in_, TCSANOW, &saved_);
}

int terminal::width() const {
  winsize ws{};
  if (ioctl(out_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  // Used when the size cannot be read or is reported as zero.
  return 80;
}

std::string terminal::eraseLocked() {
  std::string s = "\r";
  int w = width();
  // After a resize the terminal may have wrapped the old row. With 50 columns drawn and a new
  // width of 20, the line covers three rows and the cursor goes up (50 - 1) / 20 = 2.
  if (w != drawn_width_ && drawn_ > w) {
    s += "\x1b[" + std::to_string((drawn_ - 1) / w) + "A";
  }
  s += "\x1b[J";
  drawn_ = 0;
  return s;
}

std::string terminal::drawLocked() {
  std::string s = eraseLocked();
  // The tail of the buffer that fits the row beside the prompt, in
  // columns (a wide character takes two), leaving the last column free so
  // that the cursor never wraps.
  int w = width();
  int room = std::max(1, w - int(kPrompt.size()) - 1);
  int cols = 0;
  size_t start = fitTail(buf_, room, &cols);
  s += kPrompt;
  for (size_t i = start; i < buf_.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(buf_[i]);
    s.push_back(c == '\t' ? ' ' : char(c));
  }
  drawn_ = int(kPrompt.size()) + cols;
  drawn_width_ = w;
  return s;
}

Error terminal::Write(std::string_view data) {
  if (data.empty()) return {};
  std::lock_guard l(mu_);
  std::string s;
  if (shown_) s = eraseLocked();
  s += data;
  mid_ = data.back() != '\n';
  shown_ = !mid_;
  if (shown_) s += drawLocked();
  return out(s);
}

// Returns 0 to go on, 1 for a finished line in *line, 2 for the end of input and 3 for a line over
// `max` bytes. *echo is what must be printed before the redraw.
int terminal::keyLocked(char ch, size_t max, std::string* line,
                        std::string* echo) {
  unsigned char c = static_cast<unsigned char>(ch);
  // Escape sequences (arrows, function keys) are read whole and dropped.
  if (esc_ == 1) {
    // An up arrow sends ESC [ A: esc_ goes to 1, then 2, then back to 0 at the "A". It is a
    // member, so a sequence split between two reads is still dropped whole.
    esc_ = (c == '[' || c == 'O') ? 2 : 0;
    return 0;
  }
  if (esc_ == 2) {
    if (c >= 0x40 && c <= 0x7e) esc_ = 0;
    return 0;
  }
  switch (c) {
    case 0x1b:
      esc_ = 1;
      return 0;
    case '\r':
    case '\n':
      *line = std::move(buf_);
      buf_.clear();
      // The entered line stays in the scrollback above the new input line.
      *echo = eraseLocked() + std::string(kPrompt) + *line + "\n";
      shown_ = false;
      return 1;
    case 0x04:  // Ctrl+D
      // Ends the input on an empty line only. With text typed it does nothing.
      return buf_.empty() ? 2 : 0;
    case 0x7f:
    case 0x08:
      // Removes a whole character, however many bytes it has.
      if (!buf_.empty()) buf_.resize(lastRune(buf_));
      return 0;
    case 0x15:  // Ctrl+U
      buf_.clear();
      return 0;
    case 0x17: {  // Ctrl+W: the word before the cursor
      while (!buf_.empty() && buf_.back() == ' ') buf_.pop_back();
      while (!buf_.empty() && buf_.back() != ' ') buf_.resize(lastRune(buf_));
      return 0;
    }
    case 0x0c:  // Ctrl+L
      *echo = "\x1b[H\x1b[2J";
      return 0;
    default:
      break;
  }
  if (c < 0x20 && c != '\t') return 0;
  if (buf_.size() >= max) return 3;
  buf_.push_back(ch);
  return 0;
}

Result<std::string> terminal::readLine(const Context& ctx, size_t max) {
  char chunk[4096];
  for (;;) {
    while (!pending_.empty()) {
      std::string line, echo;
      int r;
      size_t used = 0;
      {
        std::lock_guard l(mu_);
        do {
          r = keyLocked(pending_[used++], max, &line, &echo);
        } while (r == 0 && echo.empty() && used < pending_.size());
        std::string s = echo;
        if (r == 2 || r == 3) {
          if (shown_) s += eraseLocked();
          shown_ = false;
        } else if (!mid_) {
          s += drawLocked();
          shown_ = true;
        }
        (void)out(s);
      }
      pending_.erase(0, used);
      if (r == 1) return line;
      if (r == 2) return Fail(ErrEOF);
      if (r == 3) return Fail(ErrLineTooLong);
    }
    pollfd fds[3] = {{in_, POLLIN, 0},
                     {winch_read_.get(), POLLIN, 0},
                     {ctx.Fd(), POLLIN, 0}};
    int n = poll(fds, ctx.Fd() >= 0 ? 3 : 2, -1);
    if (ctx.Done()) return Fail(ctx.Err());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SyscallError("poll", errno));
    }
    if (fds[1].revents) {
      while (read(winch_read_.get(), chunk, sizeof chunk) > 0) {
      }
      std::lock_guard l(mu_);
      if (shown_) (void)out(drawLocked());
    }
    if (fds[0].revents) {
      ssize_t got = read(in_, chunk, sizeof chunk);
      if (got == 0) return Fail(ErrEOF);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(SyscallError("read", errno));
      }
      pending_.append(chunk, size_t(got));
    }
  }
}

}  // namespace truvel::cli
