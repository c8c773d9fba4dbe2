#include "lib/strings/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tavix::strings {
namespace TAVIX_TEST_UNIT {

TEST(QuoteTest, EscapesQuotesBackslashesAndControlBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      // Bytes from 0x80 up stand as they are, valid UTF-8 or not.
      {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},
      {"<a&b>", R"("<a&b>")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavix::strings
