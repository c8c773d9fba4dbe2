#include "lib/strings/ascii.h"

#include <gtest/gtest.h>

namespace tavix::strings {
namespace TAVIX_TEST_UNIT {

// Only A-Z change: other bytes, UTF-8 sequences among them, stay as written.
TEST(Ascii, LowersOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("Content-TYPE"), "content-type");
  EXPECT_EQ(AsciiLower("@[`{"), "@[`{");
  EXPECT_EQ(AsciiLower("\xC3\x84RGER"), "\xC3\x84rger");
  EXPECT_EQ(AsciiLower(""), "");
  EXPECT_EQ(AsciiUpper("get \xC3\xA4z{"), "GET \xC3\xA4Z{");
  EXPECT_EQ(AsciiLower('Q'), 'q');
  EXPECT_EQ(AsciiLower('['), '[');
}

TEST(Ascii, ComparesWithoutCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"objectGUID", "OBJECTguid", true},
      {";Range=", ";range=", true},
      {"member", "members", false},
      {"a", "b", false},
      {"\xC3\x84", "\xC3\xA4", false},  // not ASCII: compared as written
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiEqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace tavix::strings
