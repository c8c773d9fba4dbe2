/*
 * Checks percent-encoding with the default set of bytes left alone and with a caller's predicate,
 * then decoding with and without '+' read as a space. A round trip of all 256 byte values ties the
 * two directions together.
 */
#include "lib/strings/percent.h"

#include <gtest/gtest.h>

namespace tavix::strings {
namespace TAVIX_TEST_UNIT {

TEST(Percent, EscapesWhatTheSetRefuses) {
  EXPECT_EQ(PercentEncode("a-Z_0.~"), "a-Z_0.~");
  EXPECT_EQ(PercentEncode("a b/c?d=\xC3\xA4%"), "a%20b%2Fc%3Fd%3D%C3%A4%25");
  EXPECT_EQ(PercentEncode(std::string_view("\0\x7f", 2)), "%00%7F");
  // Bytes for which the predicate holds stay: '/', '?' and '=' pass, while space (0x20) and
  // newline (0x0a) fall below the bound and are escaped.
  auto printable = [](unsigned char c) { return c > 0x20 && c < 0x7f; };
  EXPECT_EQ(PercentEncode("/p?q=1 2\n", printable), "/p?q=1%202%0A");
}

TEST(Percent, DecodesEscapesOfEitherCase) {
  struct Case {
    std::string_view text;
    bool plus_is_space;
    std::optional<std::string> want;
  };
  // Malformed text gives nullopt, which differs from the empty string that "" decodes to.
  const Case cases[] = {
      {"a%20b%2fc%2F", false, "a b/c/"},
      {"a+b%2B", false, "a+b+"},
      {"a+b%2B", true, "a b+"},
      {"%C3%a4", false, "\xC3\xA4"},
      {"%00", false, std::string(1, '\0')},
      {"", false, ""},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"ab%4", false, std::nullopt},
      {"%g0", false, std::nullopt},
      {"%+1", true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.text, c.plus_is_space), c.want) << c.text;
  }
  const std::string all = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
  }();
  EXPECT_EQ(PercentDecode(PercentEncode(all)), all);
}

}  // namespace
}  // namespace tavix::strings
