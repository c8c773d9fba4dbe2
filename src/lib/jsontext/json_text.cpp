#include "lib/jsontext/json_text.h"

#include <charconv>
#include <cmath>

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
  // The shortest digits that read back as the same value, in exponent form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  double a = std::fabs(value);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form, without a leading zero in the exponent.
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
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
  return out;
}

void AppendJsonNumber(std::string& out, double value) {
  if (auto text = ShortestNumber(value)) {
    out += *text;
  } else {
    out += "null";  // JSON has no form for these
  }
}

}  // namespace tavix::jsontext
