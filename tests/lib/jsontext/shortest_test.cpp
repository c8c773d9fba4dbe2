/*
 * Pins how a double becomes its shortest decimal digits and how those digits are then written out.
 * ShortestOf yields sign, digits and exponent; PositionalText and ExponentText each turn that one
 * result into text, and ShortestNumber picks the form by magnitude.
 */
#include "lib/jsontext/shortest.h"

#include <gtest/gtest.h>

#include <limits>

#include "lib/jsontext/json_text.h"

namespace tavix::jsontext {
namespace TAVIX_TEST_UNIT {

TEST(Shortest, DigitsAndExponentOfTheShortestForm) {
  const ShortestDigits s = ShortestOf(-0.00125);
  EXPECT_TRUE(s.negative);
  EXPECT_EQ(s.digits, "125");
  // The exponent belongs to the first digit: 0.00125 is 1.25 times 10 to the power -3.
  EXPECT_EQ(s.exponent, -3);
  EXPECT_EQ(ShortestOf(0.1 + 0.2).digits, "30000000000000004");  // no rounding to "3"
  EXPECT_EQ(ShortestOf(0.0).digits, "0");
  EXPECT_TRUE(ShortestOf(-0.0).negative);
}

TEST(Shortest, BothWritings) {
  struct Case {
    double value;
    std::string positional, exponent2, exponent1;
  };
  const Case cases[] = {
      {1200, "1200", "1.2e+03", "1.2e+3"},
      {12.5, "12.5", "1.25e+01", "1.25e+1"},
      {0.00125, "0.00125", "1.25e-03", "1.25e-3"},
      {-7, "-7", "-7e+00", "-7e+0"},
      {1e100, "1" + std::string(100, '0'), "1e+100", "1e+100"},
      {0, "0", "0e+00", "0e+0"},
  };
  for (const auto& c : cases) {
    const ShortestDigits s = ShortestOf(c.value);
    EXPECT_EQ(PositionalText(s), c.positional) << c.value;
    // The second argument is the least number of exponent digits: 1200 ends in e+03 with 2 and in
    // e+3 with 1, while 1e100 keeps its three digits either way.
    EXPECT_EQ(ExponentText(s, 2), c.exponent2) << c.value;
    EXPECT_EQ(ExponentText(s, 1), c.exponent1) << c.value;
  }
}

// JSON numbers switch to the exponent at 1e21 and below 1e-6.
TEST(Shortest, JsonNumberSwitchesFormAtItsBounds) {
  EXPECT_EQ(ShortestNumber(1e20), "100000000000000000000");
  EXPECT_EQ(ShortestNumber(1e21), "1e+21");
  EXPECT_EQ(ShortestNumber(0.000001), "0.000001");
  EXPECT_EQ(ShortestNumber(-1.5e-7), "-1.5e-7");
  EXPECT_FALSE(ShortestNumber(std::numeric_limits<double>::infinity()));
}

}  // namespace
}  // namespace tavix::jsontext
