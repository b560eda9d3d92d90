// UTF-8 and Unicode classes as a Go program sees them, so that quoting,
// escaping and alignment agree byte for byte with Go's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace truvel {

// U+FFFD, what an invalid byte decodes to.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune that starts at s[i] (i < s.size()) as Go's
// utf8.DecodeRuneInString: an invalid or truncated sequence, an overlong
// form, a surrogate or a value past U+10FFFF gives (kRuneError, 1).
char32_t DecodeRune(std::string_view s, size_t i, size_t* size);
// Appends the UTF-8 form of `r` (kRuneError for an invalid rune).
void AppendRune(std::string& out, char32_t r);
// The number of runes, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// Go's unicode.IsPrint (the same as strconv.IsPrint): letters, marks,
// numbers, punctuation, symbols and U+0020, of Unicode 15.0.
bool IsPrint(char32_t r);
// Go's unicode.IsSpace: \t \n \v \f \r, space, U+0085, U+00A0 and the
// other White_Space characters.
bool IsSpace(char32_t r);

}  // namespace truvel
