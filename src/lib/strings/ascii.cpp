/*
 * Maps letter case by ASCII byte ranges alone, whatever the locale, so the bytes of a multi-byte
 * UTF-8 sequence pass through unchanged.
 */
#include "lib/strings/ascii.h"

namespace tavix::strings {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  // Folding never changes a length, so texts of unequal size cannot match and one index serves
  // both below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace tavix::strings
