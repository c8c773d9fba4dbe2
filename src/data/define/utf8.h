// Walking text as UTF-8 the lenient way: every byte that does not start a
// valid sequence counts as one U+FFFD replacement character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavix::define {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid byte
  size_t width;   // bytes consumed, at least 1
};

// Decodes the character that starts at `pos` (which must be < text.size()).
// Overlong forms, surrogates and values above U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view text, size_t pos);

// Appends the UTF-8 form of `rune`.
void AppendRune(std::string& out, char32_t rune);

}  // namespace tavix::define
