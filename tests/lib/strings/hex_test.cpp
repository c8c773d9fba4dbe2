/*
 * Checks hex output in both cases, appending to existing text, and decoding, with all 256 byte
 * values sent through each case and back.
 */
#include "lib/strings/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tavix::strings {
namespace TAVIX_TEST_UNIT {

// Every byte value, the high bit among them, writes two digits of its case.
TEST(Hex, WritesTwoDigitsEveryByte) {
  // The explicit length keeps the leading zero byte, where a plain literal would end.
  EXPECT_EQ(LowerHex(std::string_view("\x00\x0f\x7f\x80\xff", 5)), "000f7f80ff");
  EXPECT_EQ(UpperHex(std::string_view("\x00\xab\xff", 3)), "00ABFF");
  const std::vector<uint8_t> bytes = {0xde, 0xad, 0x01};
  EXPECT_EQ(LowerHex(bytes), "dead01");
  EXPECT_EQ(LowerHex(""), "");
  std::string out = "x=";
  AppendHex(out, "\x10\xfe");
  EXPECT_EQ(out, "x=10fe");
}

TEST(Hex, ReadsBothCasesAndRefusesTheRest) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(HexDecode(LowerHex(all)), all);
  EXPECT_EQ(HexDecode(UpperHex(all)), all);
  EXPECT_EQ(HexDecode("aB"), "\xab");
  EXPECT_EQ(HexDecode(""), "");
  // Odd lengths fail, and so do " 0", "+1" and "0x", whose blank, sign and prefix number parsers
  // such as strtol let through.
  for (std::string_view bad : {"a", "abc", "0g", " 0", "+1", "0x"}) {
    EXPECT_FALSE(HexDecode(bad)) << bad;
  }
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('G'), -1);
  EXPECT_EQ(LowerHexDigit(10), 'a');
}

}  // namespace
}  // namespace tavix::strings
