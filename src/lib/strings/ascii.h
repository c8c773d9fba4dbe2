// ASCII-only case handling, for protocol tokens, attribute types and keys
// that compare without regard to case (bytes outside A-Z stay as they are).
#pragma once

#include <string>
#include <string_view>

namespace tavix::strings {

char AsciiLower(char c);
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
bool AsciiEqualFold(std::string_view a, std::string_view b);

}  // namespace tavix::strings
