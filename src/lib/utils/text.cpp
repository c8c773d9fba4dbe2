/*
 * Walks UTF-8 text one code point at a time to find white space, with trimming and word splitting
 * sharing one decoder and one test so that they agree on what a blank is. Splitting on a separator
 * compares plain bytes instead. The pieces are views into the caller's text and last only as long
 * as it does; the e-mail key is a string of its own.
 */
#include "lib/utils/text.h"

#include <cstdint>

#include "lib/strings/ascii.h"

namespace tavix::utils {
namespace {

// Decodes the code point starting at text[pos]; a byte that does not start a
// well-formed sequence counts as one byte that is not white space.
char32_t Decode(std::string_view text, size_t pos, size_t& len) {
  char32_t c = 0;
  len = Utf8SequenceLength(text, pos, c);
  if (len != 0) return c;
  // A length of 1 keeps the loops below moving past malformed bytes.
  len = 1;
  return 0xFFFD;
}

}  // namespace

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t len = 0;
    if (!IsUnicodeSpace(Decode(text, start, len))) break;
    start += len;
  }
  // The end moves only past code points that are not space: for " a b " it goes from 1 to 2, then
  // to 4, and the result is "a b".
  size_t end = start;
  for (size_t pos = start; pos < text.size();) {
    size_t len = 0;
    bool space = IsUnicodeSpace(Decode(text, pos, len));
    pos += len;
    if (!space) end = pos;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t word = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    size_t len = 0;
    bool space = IsUnicodeSpace(Decode(text, pos, len));
    if (space && word != std::string_view::npos) {
      out.push_back(text.substr(word, pos - word));
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = pos;
    }
    pos += len;
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (word != std::string_view::npos) out.push_back(text.substr(word));
  return out;
}

std::vector<std::string_view> SplitAll(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    // An empty separator would match at `start` for ever without advancing, so the whole text
    // becomes one piece.
    if (at == std::string_view::npos || sep.empty()) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string EmailKey(std::string_view email) { return strings::AsciiLower(TrimSpace(email)); }

}  // namespace tavix::utils
