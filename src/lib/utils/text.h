// Unicode white space on UTF-8 text: trimming and splitting into words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavix::utils {

// The length of the well-formed UTF-8 sequence that starts at text[pos], with
// its code point in `cp`; 0 when the bytes there are not one (a stray or
// truncated byte, an overlong form, a surrogate or a value past U+10FFFF).
size_t Utf8SequenceLength(std::string_view text, size_t pos, char32_t& cp);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t cp);

// Whether the code point is Unicode white space (the White_Space property).
bool IsUnicodeSpace(char32_t c);

// The text without Unicode white space at either end.
std::string_view TrimSpace(std::string_view text);

// The words of the text: the pieces between runs of Unicode white space.
std::vector<std::string_view> SplitFields(std::string_view text);

// The pieces of the text between every occurrence of `sep`; an empty text is
// one empty piece.
std::vector<std::string_view> SplitAll(std::string_view text, std::string_view sep);

}  // namespace tavix::utils
