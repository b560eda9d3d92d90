// Sprintf and Errorf with the verbs our messages use, so that message texts
// are written exactly as they are specified:
//   %s %v  a text, number, bool, Error or Duration plainly
//   %q     a text in double quotes with Go's escapes (see Quote)
//   %d     a decimal integer          %o, %x, %X  octal / hex integer
//   %t     true or false              %f %g %e   floating point
//   %w     an Error's text; Errorf keeps it as the wrapped cause
//   %%     a percent sign
// Flags '-', '+', ' ', '0', a width and a precision work as in C (%04o, %-8s,
// %.2f). A verb that does not fit its argument, or a missing argument, prints
// Go's "%!verb(...)" forms instead of failing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace truvel {

// One formatting argument. Built implicitly from the supported types; string
// views must outlive the call (they always do for a call's own arguments).
class FmtArg {
 public:
  using Value = std::variant<std::string_view, int64_t, uint64_t, double, bool,
                             Error, Duration>;

  template <class T>
  FmtArg(const T& v) : value_(convert(v)) {}  // NOLINT: implicit on purpose

  const Value& value() const { return value_; }

 private:
  template <class T>
  static Value convert(const T& v) {
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      return v;
    } else if constexpr (std::is_same_v<U, char>) {
      return int64_t(v);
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
    } else if constexpr (std::is_convertible_v<U, Duration> &&
                         !std::is_convertible_v<U, std::string_view>) {
      return Duration(v);
    } else {
      return std::string_view(v);
    }
  }
  Value value_;
};

std::string VSprintf(std::string_view format, const std::vector<FmtArg>& args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return VSprintf(format, std::vector<FmtArg>{FmtArg(args)...});
}

// The first Error argument consumed by a %w verb, or empty.
Error WrappedArg(std::string_view format, const std::vector<FmtArg>& args);

// An error whose text is Sprintf(format, args...). When the format has a %w,
// the Error given for it becomes the wrapped cause (Is/As see through it).
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::vector<FmtArg> v{FmtArg(args)...};
  return Error::Wrap(VSprintf(format, v), WrappedArg(format, v));
}

// Go's strconv.Quote: double quotes; \" and \\; \a \b \f \n \r \t \v;
// other control bytes and invalid UTF-8 as \xHH; non-printable runes as
// \uHHHH or \UHHHHHHHH; printable Unicode kept as it is.
std::string Quote(std::string_view s);

// The backslash escape of a control character that has a letter of its
// own: \b \f \n \r \t, and with `bell_vtab` (Go's quoting, not JSON)
// \a \v too; empty for any other rune.
std::string_view ShortEscape(char32_t r, bool bell_vtab);

}  // namespace truvel
