/*
 * Escapes and unescapes URL text byte by byte, so a multi-byte UTF-8 character becomes one escape
 * per byte, and decoding can yield arbitrary bytes, including zero.
 */
#include "lib/strings/percent.h"

#include "lib/strings/hex.h"

namespace tavix::strings {

bool IsUrlUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char)) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (keep(static_cast<unsigned char>(c))) {
      out += c;
    } else {
      out += '%';
      AppendHex(out, std::string_view(&c, 1), HexCase::kUpper);
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A digit missing at the end counts as -1, so "%" or "%4" as the last characters is refused
      // without reading past the text.
      const int hi = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F", hi is 2 and lo is 15, which gives 0x2F, a slash.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tavix::strings
