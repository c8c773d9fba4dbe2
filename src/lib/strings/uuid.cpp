/*
 * Converts UUIDs between 16 bytes and 36 characters of text, and reorders the bytes of GUIDs.
 */
#include "lib/strings/uuid.h"

#include "lib/strings/hex.h"

namespace tavix::strings {
namespace {

constexpr size_t kUuidTextSize = 36;

bool IsHyphenAt(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string UuidText(const UuidBytes& bytes) {
  std::string out;
  out.reserve(kUuidTextSize);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += LowerHexDigit(bytes[i] >> 4);
    out += LowerHexDigit(bytes[i]);
  }
  return out;
}

std::optional<UuidBytes> ParseUuid(std::string_view text, bool any_case) {
  if (text.size() != kUuidTextSize) return std::nullopt;
  auto digit = [any_case](char c) {
    if (!any_case && c >= 'A' && c <= 'F') return -1;
    return HexDigitValue(c);
  };
  UuidBytes out{};
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsHyphenAt(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int hi = digit(text[i]);
    // The hyphens leave groups of 8, 4, 4, 4 and 12 digits, all even, so the second digit of a
    // pair is not at a hyphen's place and stays inside the text. The 32 digits fill the 16 bytes
    // exactly.
    const int lo = digit(text[++i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

UuidBytes SwapGuidOrder(const UuidBytes& bytes) {
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  UuidBytes out{};
  // Bytes 5b ad 8f 0f at the front come out as 0f 8f ad 5b; the last eight keep their places.
  for (size_t i = 0; i < out.size(); ++i) out[i] = bytes[kOrder[i]];
  return out;
}

}  // namespace tavix::strings
