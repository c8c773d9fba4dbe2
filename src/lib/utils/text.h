// Unicode white space on UTF-8 text: trimming and splitting into words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/jsontext/utf8.h"

namespace tavix::utils {

using jsontext::AppendUtf8;
using jsontext::Utf8SequenceLength;

// Whether the code point is Unicode white space (the White_Space property).
bool IsUnicodeSpace(char32_t c);

// The text without Unicode white space at either end.
std::string_view TrimSpace(std::string_view text);

// The words of the text: the pieces between runs of Unicode white space.
std::vector<std::string_view> SplitFields(std::string_view text);

// The pieces of the text between every occurrence of `sep`; an empty text is
// one empty piece.
std::vector<std::string_view> SplitAll(std::string_view text, std::string_view sep);

// The one key under which an e-mail address is matched everywhere (import
// matching, SCIM user names, sign-on): trimmed, ASCII letters in lower case.
std::string EmailKey(std::string_view email);

}  // namespace tavix::utils
