// Bytes as hexadecimal text, two digits a byte, and back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavix::strings {

enum class HexCase { kLower, kUpper };

// Appends the two digits of each byte of `bytes`.
void AppendHex(std::string& out, std::string_view bytes, HexCase letters = HexCase::kLower);

std::string LowerHex(std::string_view bytes);
std::string LowerHex(std::span<const uint8_t> bytes);
std::string UpperHex(std::string_view bytes);

// The lower-case digit of a value from 0 to 15.
char LowerHexDigit(unsigned value);
// The value of a digit of either case; -1 for any other byte.
int HexDigitValue(char c);

// The bytes of an even number of digits of either case; nothing for any
// other text.
std::optional<std::string> HexDecode(std::string_view hex);

}  // namespace tavix::strings
