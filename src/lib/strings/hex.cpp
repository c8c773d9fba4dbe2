/*
 * Writes bytes as two hexadecimal digits each, high half first, and reads them back. LowerHex and
 * UpperHex go through AppendHex, where case only selects the digit table, while decoding accepts
 * both cases, even mixed in one text.
 */
#include "lib/strings/hex.h"

namespace tavix::strings {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

}  // namespace

void AppendHex(std::string& out, std::string_view bytes, HexCase letters) {
  const char* digits = letters == HexCase::kLower ? kLowerDigits : kUpperDigits;
  out.reserve(out.size() + bytes.size() * 2);
  // The unsigned type matters: with a signed char, bytes from 0x80 up would shift to a negative
  // index.
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
}

std::string LowerHex(std::string_view bytes) {
  std::string out;
  AppendHex(out, bytes);
  return out;
}

std::string LowerHex(std::span<const uint8_t> bytes) {
  return LowerHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string UpperHex(std::string_view bytes) {
  std::string out;
  AppendHex(out, bytes, HexCase::kUpper);
  return out;
}

// The mask keeps the index inside the table; only the low four bits of a larger value count.
char LowerHexDigit(unsigned value) { return kLowerDigits[value & 0x0F]; }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigitValue(hex[i]);
    const int lo = HexDigitValue(hex[i + 1]);
    // One bad digit rejects the whole text, so no partial result gets out.
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace tavix::strings
