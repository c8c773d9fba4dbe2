/*
 * Writes strings and doubles as JSON text and replaces broken UTF-8. Both string functions step
 * through the input with the same sequence-length helper, so they agree on which bytes are
 * invalid; one writes the replacement as an escape, the other as raw UTF-8 bytes. Number output
 * takes the shortest digits from the standard library and places the decimal point itself.
 */
#include "lib/mask/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "lib/utils/text.h"

namespace tavix::mask {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\\ufffd";

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the
// bytes there are not one.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  char32_t cp = 0;
  return utils::Utf8SequenceLength(text, i, cp);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Copy the run of bytes that need no escape in one go.
    size_t run = i;
    while (run < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[run]);
      // Bytes from 0x80 up also end the run, since they have to be checked as UTF-8 before they
      // are copied.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++run;
    }
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(text, i);
      if (n == 0) {
        out += kReplacement;
        // Moving on by a single byte gives each invalid byte its own replacement and tries the
        // next one as a possible start.
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:  // other control characters and "<", ">", "&"
        // Only bytes below 0x80 get here, so two hex digits after "00" are enough: "<" is 0x3c,
        // giving "3", then "c".
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
    ++i;
  }
  out += '"';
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
    size_t n = Utf8SequenceLength(text, i);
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

void AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no form for these
    return;
  }
  // The shortest digits that read back as the same value, in exponent form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars does not accept a plus sign, so that is skipped, while a minus sign is left for it
  // to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (negative) out += '-';
  double a = std::fabs(value);
  // Zero is excluded, or it would fall under the lower limit and get an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  // 1500 arrives as "1.5e+03": digits "15", point 4, so two zeros are appended. 12.5 has digits
  // "125" and point 2, and is split there. 0.00025 has digits "25" and point -3, so three zeros go
  // between "0." and the digits.
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
}

}  // namespace tavix::mask
