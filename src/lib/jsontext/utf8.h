// UTF-8 decoding and encoding: the one strict decoder of the tree and the
// lenient walk built on it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavix::jsontext {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The length of the well-formed UTF-8 sequence that starts at text[pos], with
// its code point in `cp`; 0 when the bytes there are not one (a stray or
// truncated byte, an overlong form, a surrogate or a value past U+10FFFF).
// `pos` must be < text.size().
size_t Utf8SequenceLength(std::string_view text, size_t pos, char32_t& cp);

struct DecodedRune {
  char32_t rune;  // kReplacementChar for a byte that starts no valid sequence
  size_t width;   // bytes consumed, at least 1
};

// The lenient walk: the character at `pos`, or one replacement character for
// one byte that does not start a valid sequence. `pos` must be < text.size().
DecodedRune DecodeRune(std::string_view text, size_t pos);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t cp);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace tavix::jsontext
