/*
 * Splits a double into sign, digits and decimal exponent by way of to_chars, then joins the parts
 * in one of two layouts.
 */
#include "lib/jsontext/shortest.h"

#include <charconv>
#include <string_view>

namespace tavix::jsontext {

ShortestDigits ShortestOf(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  ShortestDigits s;
  if (!sci.empty() && sci.front() == '-') {
    s.negative = true;
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  // "-1.25e-03" leaves the digits "125" and the exponent -3, with the sign already taken off.
  for (char c : sci.substr(0, e)) {
    if (c != '.') s.digits += c;
  }
  if (e != std::string_view::npos) {
    std::string_view x = sci.substr(e + 1);
    // from_chars does not accept a leading '+', which to_chars writes for exponents from 0 up.
    if (!x.empty() && x.front() == '+') x.remove_prefix(1);
    std::from_chars(x.data(), x.data() + x.size(), s.exponent);
  }
  return s;
}

std::string PositionalText(const ShortestDigits& s) {
  std::string out = s.negative ? "-" : "";
  const int point = s.exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(s.digits.size());
  if (point <= 0) {
    out += "0.";
    // Digits "125" with exponent -3 put the point at -2, so two zeros follow "0." and give
    // "0.00125".
    out.append(static_cast<size_t>(-point), '0');
    out += s.digits;
  } else if (point >= n) {
    out += s.digits;
    // Digits "12" with exponent 3 put the point at 4, so two zeros are added: "1200".
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out += s.digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += s.digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string ExponentText(const ShortestDigits& s, int min_exponent_digits) {
  std::string out = s.negative ? "-" : "";
  out += s.digits.substr(0, 1);
  if (s.digits.size() > 1) {
    out += '.';
    out += s.digits.substr(1);
  }
  out += s.exponent < 0 ? "e-" : "e+";
  const std::string exp = std::to_string(s.exponent < 0 ? -s.exponent : s.exponent);
  // Exponent 3 with a minimum of 2 becomes "03"; longer exponents are not cut.
  if (static_cast<int>(exp.size()) < min_exponent_digits) {
    out.append(static_cast<size_t>(min_exponent_digits) - exp.size(), '0');
  }
  out += exp;
  return out;
}

}  // namespace tavix::jsontext
