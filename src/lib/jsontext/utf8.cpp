/*
 * Decodes, encodes and repairs UTF-8. The lenient functions build on the strict decoder and move
 * on by one byte wherever it reports 0.
 */
#include "lib/jsontext/utf8.h"

namespace tavix::jsontext {

size_t Utf8SequenceLength(std::string_view text, size_t pos, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(pos);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n = 0;
  char32_t min = 0;
  char32_t v = 0;
  // 0xc0 and 0xc1 could only start overlong forms, and bytes from 0xf5 up only values past
  // U+10FFFF, so they fall through to 0 like stray continuation bytes.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80, v = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800, v = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000, v = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop, which would otherwise read past the end of a truncated sequence.
  if (pos + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(pos + k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(pos + k) & 0x3f);
  }
  // The minimum catches longer overlong forms: e0 80 80 decodes to 0, below 0x800.
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  // `cp` is written on success only; after a 0 it keeps the caller's value.
  cp = v;
  return n;
}

DecodedRune DecodeRune(std::string_view text, size_t pos) {
  char32_t cp = 0;
  size_t n = Utf8SequenceLength(text, pos, cp);
  if (n == 0) return {kReplacementChar, 1};
  return {cp, n};
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC splits into 0x2, 0x02 and 0x2c, giving the bytes e2 82 ac.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    char32_t cp = 0;
    size_t n = Utf8SequenceLength(text, i, cp);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace tavix::jsontext
