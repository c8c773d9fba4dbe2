// The two pieces of JSON text every hand-written writer needs: a quoted
// string that never fails on bytes from outside, and the shortest number form
// of a double.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavix::jsontext {

// How a string is escaped beyond the escapes JSON requires (quote, backslash,
// control characters; "\n", "\r" and "\t" by name, the rest as \u00XX).
struct StringStyle {
  // "<", ">" and "&" as \u003c, \u003e and \u0026.
  bool escape_html = true;
  // A byte that is not part of valid UTF-8 as the escape "\ufffd" (true) or
  // as the UTF-8 bytes of U+FFFD (false).
  bool escape_replacement = true;
  // U+2028 and U+2029 as \u2028 and \u2029.
  bool escape_line_separators = false;
};

// The short escape of a byte that has one: quote, backslash, "\n", "\r" and
// "\t" as a backslash and a letter; null for every other byte.
const char* ShortEscape(unsigned char c);

// Appends `text` as a quoted JSON string in `style` (by default the form of
// log records and masked documents).
void AppendJsonString(std::string& out, std::string_view text, StringStyle style = {});

// The shortest form that reads back as the same double: integral values
// without a fraction, exponent form for magnitudes from 1e21 up and below
// 1e-6 ("1e+21", "1e-7"); nothing for NaN and the infinities.
std::optional<std::string> ShortestNumber(double value);

// Appends ShortestNumber(value), or "null" for a value JSON cannot hold.
void AppendJsonNumber(std::string& out, double value);

}  // namespace tavix::jsontext
