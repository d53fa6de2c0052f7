// UTF-8 decoding and the character classes of the front end. A byte that does
// not begin a valid, shortest-form, non-surrogate sequence reads as U+FFFD and
// takes exactly one byte.
#ifndef VORN_TOKEN_UTF8_H_
#define VORN_TOKEN_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::token {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t cp;  // the code point; kRuneError for an invalid byte
  int width;    // bytes taken: 1 to 4; 0 only when i is at or past the end
};

// Decodes the character starting at byte i of s.
Rune DecodeRune(std::string_view s, std::size_t i);

// Appends the UTF-8 encoding of cp (U+FFFD for a surrogate or a value past U+10FFFF).
void AppendRune(std::string& out, char32_t cp);

bool IsLetter(char32_t cp);  // Unicode general category L*
bool IsDigit(char32_t cp);   // Unicode general category Nd
// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t cp);

}  // namespace vorn::token

#endif  // VORN_TOKEN_UTF8_H_
