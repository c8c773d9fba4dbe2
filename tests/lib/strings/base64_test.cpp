/*
 * Checks encoding against known pairs, strict decoding by what it turns down, and the lenient
 * decoder by which bytes it drops. The two decoders get one shared input, text with a CR LF
 * inside, where only the lenient one succeeds.
 */
#include "lib/strings/base64.h"

#include <gtest/gtest.h>

namespace tavix::strings {
namespace TAVIX_TEST_UNIT {

// The test vectors of RFC 4648, section 10, and bytes of every value.
TEST(Base64Test, RoundTripsTheStandardVectors) {
  // The last row passes its length because it holds a zero byte: ff fe 00 gives "//4A" and 3f
  // gives "Pw==".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xff\xfe\x00\x3f", 4), "//4APw=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text), std::string(bytes)) << text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
}

TEST(Base64Test, RefusesWhatIsNotPaddedStandardBase64) {
  for (std::string_view bad : {"Zg", "Zg=", "Zm9v!A==", "Zm-_", "Z===", "Zg==Zg==", "Zm 9v"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(Base64Test, SkipsLineBreaksOnlyWhenAskedAndNothingElse) {
  EXPECT_FALSE(Base64Decode("Zm9v\r\nYmFy").has_value());
  EXPECT_EQ(Base64DecodeSkippingLineBreaks("Zm9v\r\nYmFy\n"), "foobar");
  // Breaks may split a group of four: what remains is "Zm8=", hence "fo".
  EXPECT_EQ(Base64DecodeSkippingLineBreaks("\nZ\rm\n8=\r\n"), "fo");
  for (std::string_view bad : {"Zm9v YmFy", "Zm9v\tYmFy", "Zm9v\r\nYmF", "Zm9v\r\n!mFy"}) {
    EXPECT_FALSE(Base64DecodeSkippingLineBreaks(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tavix::strings
