// The shortest decimal digits that read back as a double, and the two ways
// of writing them.
#pragma once

#include <string>

namespace tavix::jsontext {

// The value is (-1 if `negative`) d.ddd x 10^exponent of `digits`.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // at least one; "0" for zero
  int exponent = 0;
};

// The digits of a finite value (zero keeps its sign).
ShortestDigits ShortestOf(double value);

// Without an exponent: "1200", "12.5", "0.00125".
std::string PositionalText(const ShortestDigits& s);

// "1.25e-03", with at least `min_exponent_digits` exponent digits and its
// sign always written.
std::string ExponentText(const ShortestDigits& s, int min_exponent_digits);

}  // namespace tavix::jsontext
