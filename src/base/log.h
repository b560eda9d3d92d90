// Structured text logging: one line per record,
//   time=2006-01-02T15:04:05.000Z07:00 level=INFO msg="turn finished" seat=a
//   took=1.5s
// A value (and the message, and a key) is double-quoted with Go's escapes
// when it is empty or holds a space, '"', '=', a control character, an
// invalid byte or a non-printable rune. Durations print in Go's form,
// errors as their text, times as the time= field does.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/writer.h"

namespace truvel {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);
// "debug", "info", "warn" or "error", in any letter case. Otherwise the
// error `log level "x": want debug, info, warn or error`.
Result<Level> ParseLevel(std::string_view text);

// One name=value pair. Built from strings, integers, floating point,
// booleans, Durations, Errors and Times.
class Attr {
 public:
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool,
                             Duration, Error, Time>;

  template <class T>
  Attr(std::string key, const T& v)  // NOLINT: implicit for {"k", v} lists
      : key_(std::move(key)), value_(convert(v)) {}

  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  template <class T>
  static Value convert(const T& v) {
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      return int64_t(v);
    } else if constexpr (std::is_integral_v<U>) {
      return uint64_t(v);
    } else if constexpr (std::is_enum_v<U>) {
      return int64_t(v);
    } else if constexpr (std::is_floating_point_v<U>) {
      return double(v);
    } else if constexpr (std::is_same_v<U, Error>) {
      return v;
    } else if constexpr (std::is_same_v<U, Time>) {
      return v;
    } else if constexpr (std::is_convertible_v<U, Duration> &&
                         !std::is_convertible_v<U, std::string_view>) {
      return Duration(v);
    } else {
      return std::string(std::string_view(v));
    }
  }
  std::string key_;
  Value value_;
};

// Appends ` key=value` (with the leading space) in the text form above.
void AppendAttr(std::string& out, const Attr& attr);
// `s` as it appears after "=": plain, or quoted when it must be.
std::string LogQuote(std::string_view s);

// A logger: cheap to copy; copies and the loggers made by With share the
// output, its lock and the level. Each line reaches the Writer in one
// Write call, made under the shared lock, so lines never interleave.
class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  // `out` and `clock` must outlive every logger derived from this one.
  Logger(Writer* out, Level level, const Clock* clock = &SystemClock());

  // A logger whose lines carry `attrs` first, before each record's own.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(const std::vector<Attr>& attrs) const;

  bool Enabled(Level level) const;
  // Changes the level of this logger and every logger sharing its output.
  void SetLevel(Level level) const;

  void Log(Level level, std::string_view msg,
           std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg,
           const std::vector<Attr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> a = {}) const {
    Log(Level::kDebug, msg, a);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> a = {}) const {
    Log(Level::kInfo, msg, a);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> a = {}) const {
    Log(Level::kWarn, msg, a);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> a = {}) const {
    Log(Level::kError, msg, a);
  }

 private:
  struct Shared {
    std::mutex mu;
    Writer* out;
    std::atomic<int> level;
    const Clock* clock;
  };
  void write(Level level, std::string_view msg, const Attr* attrs,
             size_t n) const;

  std::shared_ptr<Shared> shared_;
  std::string prefix_;  // the With attributes, already formatted
};

}  // namespace truvel
