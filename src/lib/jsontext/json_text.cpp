/*
 * Appends strings and doubles to a buffer as JSON text. Strings are copied in runs that stop at
 * each byte needing a decision, and numbers are laid out from their shortest digits.
 */
#include "lib/jsontext/json_text.h"

#include <cmath>

#include "lib/jsontext/shortest.h"
#include "lib/jsontext/utf8.h"

namespace tavix::jsontext {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

bool NeedsEscape(unsigned char c, const StringStyle& style) {
  // Bytes from 0x80 up are not always escaped, but they must stop the run so that their UTF-8 can
  // be checked.
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return true;
  return style.escape_html && (c == '<' || c == '>' || c == '&');
}

}  // namespace

const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

void AppendJsonString(std::string& out, std::string_view text, StringStyle style) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Copy the run of bytes that need no escape in one go.
    size_t run = i;
    while (run < text.size() && !NeedsEscape(static_cast<unsigned char>(text[run]), style)) ++run;
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      size_t n = Utf8SequenceLength(text, i, cp);
      if (n == 0) {
        out += style.escape_replacement ? "\\ufffd" : "\xEF\xBF\xBD";
        // Skips one byte only, so a valid sequence that starts right after a bad byte is kept.
        ++i;
      } else if (style.escape_line_separators && (cp == 0x2028 || cp == 0x2029)) {
        AppendUnicodeEscape(out, cp);
        i += n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    if (const char* escape = ShortEscape(c)) {
      out += escape;
    } else {  // other control characters and "<", ">", "&"
      AppendUnicodeEscape(out, c);
    }
    ++i;
  }
  out += '"';
}

std::optional<std::string> ShortestNumber(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double a = std::fabs(value);
  const ShortestDigits s = ShortestOf(value);
  // Zero is below 1e-6 as well; without the first test it would come out as "0e+0" instead of "0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) return ExponentText(s, 1);
  return PositionalText(s);
}

void AppendJsonNumber(std::string& out, double value) {
  if (auto text = ShortestNumber(value)) {
    out += *text;
  } else {
    out += "null";  // JSON has no form for these
  }
}

}  // namespace tavix::jsontext
