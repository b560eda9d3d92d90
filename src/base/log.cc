/*
 * Builds log lines and hands them to a Writer. Both Log overloads end in write, which checks the
 * level, puts together time, level and message, then appends the logger's stored prefix and the
 * record's own attributes. Keys, messages, strings and error texts pass through LogQuote, so a
 * space or line feed inside one can't split a field or a line. With copies a logger and extends
 * only the copy's prefix; output, level, clock and lock stay in the one Shared block.
 */
#include "base/log.h"

#include "base/format.h"
#include "base/utf8.h"

namespace truvel {

namespace {

// Go's text handler: quoted when empty, or holding a space, '=', '"', a
// control character, an invalid byte (or U+FFFD, which is what one reads
// as), Unicode white space or a non-printable rune. Backslash and DEL pass.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      i++;
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (r == kRuneError || IsSpace(r) || !IsPrint(r)) return true;
    i += n;
  }
  return false;
}

std::string valueText(const Attr::Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return LogQuote(s); }
    std::string operator()(int64_t x) const { return std::to_string(x); }
    std::string operator()(uint64_t x) const { return std::to_string(x); }
    // Keeps the short form: 1.5 prints as 1.5, where std::to_string would give 1.500000.
    std::string operator()(double x) const { return Sprintf("%v", x); }
    std::string operator()(bool x) const { return x ? "true" : "false"; }
    std::string operator()(Duration d) const { return FormatDuration(d); }
    std::string operator()(const Error& e) const {
      return LogQuote(e ? e.message() : "<nil>");
    }
    std::string operator()(Time t) const { return FormatRFC3339Milli(t); }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only when an integer outside the four enumerators was cast to Level.
  return "INFO";
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  // Quotes the caller's text, not the lowered copy, so the message shows the letters as typed.
  return Fail(Errorf("log level %q: want debug, info, warn or error", text));
}

std::string LogQuote(std::string_view s) {
  return needsQuoting(s) ? Quote(s) : std::string(s);
}

void AppendAttr(std::string& out, const Attr& attr) {
  out.push_back(' ');
  out += LogQuote(attr.key());
  out.push_back('=');
  out += valueText(attr.value());
}

// The null output alone silences this logger: Enabled is false at every level, even after
// SetLevel.
Logger::Logger() : Logger(nullptr, Level::kError) {}

Logger::Logger(Writer* out, Level level, const Clock* clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->out = out;
  shared_->level = int(level);
  shared_->clock = clock;
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  // Formats once, here, so later records only append the finished text. A prefix " seat=web"
  // followed by seq 7 becomes " seat=web seq=7".
  for (const Attr& a : attrs) AppendAttr(l.prefix_, a);
  return l;
}

Logger Logger::With(const std::vector<Attr>& attrs) const {
  Logger l = *this;
  for (const Attr& a : attrs) AppendAttr(l.prefix_, a);
  return l;
}

bool Logger::Enabled(Level level) const {
  return shared_->out != nullptr && int(level) >= shared_->level.load();
}

// Can be const because the level lives behind shared_; it is atomic, so Enabled reads it without
// the lock.
void Logger::SetLevel(Level level) const { shared_->level = int(level); }

void Logger::Log(Level level, std::string_view msg,
                 std::initializer_list<Attr> attrs) const {
  write(level, msg, attrs.begin(), attrs.size());
}

void Logger::Log(Level level, std::string_view msg,
                 const std::vector<Attr>& attrs) const {
  write(level, msg, attrs.data(), attrs.size());
}

void Logger::write(Level level, std::string_view msg, const Attr* attrs,
                   size_t n) const {
  // Comes before any formatting, and also keeps a null output from being dereferenced below.
  if (!Enabled(level)) return;
  std::string line = "time=";
  line += FormatRFC3339Milli(shared_->clock->Now());
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += LogQuote(msg);
  line += prefix_;
  for (size_t i = 0; i < n; i++) AppendAttr(line, attrs[i]);
  line.push_back('\n');
  // Taken only once the line is complete, so threads format in parallel and wait only for the
  // Write itself.
  std::lock_guard<std::mutex> l(shared_->mu);
  // A failed log write has nowhere better to be reported.
  (void)shared_->out->Write(line);
}

}  // namespace truvel
