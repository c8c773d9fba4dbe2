/*
 * Checks how hex strings are decoded into byte strings, integers and hashes, and how such values
 * are written back. Each type decodes plain text or a quoted JSON string and reports failure as a
 * status, whose exact text is compared. Number types refuse leading zeros and values too wide for
 * them, whereas byte strings and hashes need an even number of digits. Decoding that fails must
 * leave the target as it was.
 */
#include "lib/jsonrpc/hexutil.h"

#include <gtest/gtest.h>

namespace tavix::jsonrpc::hexutil {
namespace TAVIX_TEST_UNIT {

// The accepted forms differ by type: Bytes takes "" and "0x" as empty, the free function Decode
// refuses "", and Uint64 refuses "0x" for having no digits. A 1 followed by 16 zeros is 2^64, one
// more than a Uint64 holds, and a 1 followed by 64 zeros is 2^256, one more than Big allows. For
// Hash the odd-length check comes before the size check, so 63 digits are reported as odd and 62
// as too short.
TEST(Hex, DecodingEdgeTable) {
  struct Case {
    std::string what;
    std::function<Status()> decode;
    std::string error;  // empty: success
  };
  // The cases capture these variables by reference and run in table order, so a value decoded by
  // one case is still there for the next.
  Bytes b;
  Uint64 u;
  Uint w;
  Big big;
  Hash h;
  const Case cases[] = {
      {"Bytes \"\"", [&] { return b.UnmarshalJSON(R"("")"); }, ""},
      {"Bytes 0x", [&] { return b.UnmarshalText("0x"); }, ""},
      {"Bytes 0x0", [&] { return b.UnmarshalText("0x0"); }, "hex string of odd length"},
      {"Bytes ff", [&] { return b.UnmarshalText("ff"); }, "hex string without 0x prefix"},
      {"Bytes 0xzz", [&] { return b.UnmarshalText("0xzz"); }, "invalid hex string"},
      {"Bytes JSON 0xzz", [&] { return b.UnmarshalJSON(R"("0xzz")"); },
       "json: cannot unmarshal invalid hex string into value of type hexutil.Bytes"},
      {"Decode empty", [&]() -> Status {
         auto r = Decode("");
         if (!r) return Fail(r.error());
         return Ok();
       }, "empty hex string"},
      {"Uint64 0x", [&] { return u.UnmarshalText("0x"); }, "hex string \"0x\""},
      {"Uint64 0x00", [&] { return u.UnmarshalText("0x00"); }, "hex number with leading zero digits"},
      {"Uint64 0X1F", [&] { return u.UnmarshalText("0X1F"); }, ""},
      {"Uint64 17 digits", [&] { return u.UnmarshalText("0x1" + std::string(16, '0')); },
       "hex number > 64 bits"},
      {"Uint64 largest", [&] { return u.UnmarshalText("0xffffffffffffffff"); }, ""},
      {"Uint64 JSON number", [&] { return u.UnmarshalJSON("31"); },
       "json: cannot unmarshal non-string into value of type hexutil.Uint64"},
      {"Uint 17 digits", [&] { return w.UnmarshalText("0x1" + std::string(16, '0')); },
       "hex number > 64 bits"},
      {"Big 64 f", [&] { return big.UnmarshalText("0x" + std::string(64, 'f')); }, ""},
      {"Big 65 digits", [&] { return big.UnmarshalText("0x1" + std::string(64, '0')); },
       "hex number > 256 bits"},
      {"Hash 63 digits", [&] { return h.UnmarshalText("0x" + std::string(63, 'a')); },
       "hex string of odd length"},
      {"Hash 62 digits", [&] { return h.UnmarshalText("0x" + std::string(62, 'a')); },
       "hex string has length 62, want 64 for Hash"},
      {"Hash empty", [&] { return h.UnmarshalText(""); }, "hex string has length 0, want 64 for Hash"},
      {"Hash JSON 62", [&] { return h.UnmarshalJSON("\"0x" + std::string(62, 'a') + "\""); },
       "hex string has length 62, want 64 for hexutil.Hash"},
  };
  for (const auto& c : cases) {
    auto s = c.decode();
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.what << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().Text(), c.error) << c.what;
    }
  }
  // The two successful Bytes cases both decode to nothing, and the failed ones must not have
  // stored anything.
  EXPECT_TRUE(b.data().empty());
  EXPECT_EQ(Uint64().value(), 0u);
  // Decoded again because the table left u at its largest value. An upper-case prefix and digits
  // are accepted: 0X1F is 31.
  ASSERT_TRUE(u.UnmarshalText("0X1F"));
  EXPECT_EQ(u.value(), 31u);
  ASSERT_TRUE(big.UnmarshalText("0x" + std::string(64, 'f')));
  EXPECT_EQ(big.ToInt(), (BigInt(1) << 256) - 1);
  // The two range errors read alike but are distinct values.
  EXPECT_FALSE(ErrUintRange().Is(ErrUint64Range()));
  EXPECT_TRUE(w.UnmarshalText("0x1" + std::string(16, '0')).error().Is(ErrUintRange()));
}

TEST(Hex, FailedDecodingLeavesTheValue) {
  Uint64 u(7);
  EXPECT_FALSE(u.UnmarshalText("0xzz"));
  EXPECT_EQ(u.value(), 7u);
  Hash h;
  std::vector<uint8_t> one(32, 1);
  h.SetBytes(one);
  // The length is right and only the last two digits are bad. A decoder writing straight into the
  // hash would already have replaced the first 31 bytes.
  EXPECT_FALSE(h.UnmarshalText("0x" + std::string(62, 'a') + "zz"));
  EXPECT_EQ(h.Bytes(), one);
}

// Byte strings keep two digits per byte, so 0 and 255 give 0x00ff, while numbers drop leading
// zeros and zero itself stays 0x0. A minus sign goes before the prefix.
TEST(Hex, Encoding) {
  EXPECT_EQ(EncodeUint64(0), "0x0");
  EXPECT_EQ(EncodeUint64(255), "0xff");
  std::vector<uint8_t> two = {0, 255};
  EXPECT_EQ(Encode(two), "0x00ff");
  EXPECT_EQ(Encode({}), "0x");
  EXPECT_EQ(EncodeBig(-31), "-0x1f");
  EXPECT_EQ(EncodeBig(0), "0x0");
  EXPECT_EQ(Hash().Hex(), "0x" + std::string(64, '0'));
}

TEST(Hex, HashOperations) {
  std::vector<uint8_t> forty(40);
  for (size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<uint8_t>(i);
  Hash h;
  // Input longer than 32 bytes loses its front: of 40 bytes the first 8 go, so the hash starts
  // with 8 and ends with 39.
  h.SetBytes(forty);
  EXPECT_EQ(h.data()[0], 8);
  EXPECT_EQ(h.data()[31], 39);
  // Shows the first and last three bytes around an ellipsis. The literal is split because the \xA6
  // escape would otherwise take in the digits after it.
  EXPECT_EQ(h.TerminalString(), "08090a\xE2\x80\xA6" "252627");
  Hash small;
  small.SetBytes(forty);
  std::vector<uint8_t> two = {0xaa, 0xbb};
  small.SetBytes(two);
  // Short input is right-aligned and the bytes before it are kept, not cleared. Byte 29 is still 8
  // + 29 = 37 from the first call.
  EXPECT_EQ(small.data()[29], 37);
  EXPECT_EQ(small.data()[30], 0xaa);
  EXPECT_EQ(small.data()[31], 0xbb);
  std::vector<uint8_t> short_value(31);
  EXPECT_EQ(h.Scan(short_value).error().Text(), "can't scan []byte of len 31 into Hash, want 32");
  Hash one;
  one.SetBytes(std::vector<uint8_t>{1});
  // The hash is read as a big-endian number, so a single 1 in the last byte is 1.
  EXPECT_EQ(one.Big(), 1);
}

}  // namespace
}  // namespace tavix::jsonrpc::hexutil
