/*
 * Changes the case of UTF-8 text through ICU's simple mappings and cuts text at code point
 * boundaries, in both cases walking it with U8_NEXT, which moves the index past what it read.
 */
#include "lib/strings/upper_case.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tavix::strings {
namespace {

template <UChar32 (*Map)(UChar32)>
std::string MapSimple(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // U8_NEXT gives a negative value for an ill-formed sequence; its bytes are copied from the
    // input.
    if (c < 0) {
      out.append(text.data() + start, i - start);
      continue;
    }
    UChar32 u = Map(c);
    // A mapped code point may need more or fewer bytes than the original, so it is encoded afresh.
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, u);
    out.append(reinterpret_cast<const char*>(buf), n);
  }
  return out;
}

}  // namespace

std::string ToUpperSimple(std::string_view text) { return MapSimple<u_toupper>(text); }
std::string ToLowerSimple(std::string_view text) { return MapSimple<u_tolower>(text); }

std::string FirstCodePoints(std::string_view text, size_t n) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  for (size_t k = 0; k < n && i < len; ++k) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
  }
  return std::string(text.substr(0, i));
}

}  // namespace tavix::strings
