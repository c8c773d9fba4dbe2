/*
 * Converts one fixed UUID between its 16 bytes and its text, and checks which texts the parser
 * refuses and how the GUID byte order maps onto the plain one. All tests but the one on refused
 * shapes compare against the same constant.
 */
#include "lib/strings/uuid.h"

#include <gtest/gtest.h>

namespace tavix::strings {
namespace TAVIX_TEST_UNIT {

constexpr UuidBytes kBytes = {0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f,
                              0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e};

TEST(Uuid, WritesTheCanonicalFormAndReadsItBack) {
  EXPECT_EQ(UuidText(kBytes), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(ParseUuid("0f8fad5b-d9cb-469f-a165-70867728950e"), kBytes);
}

TEST(Uuid, UpperCaseDigitsOnlyWhenAsked) {
  constexpr std::string_view kUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_FALSE(ParseUuid(kUpper));
  EXPECT_EQ(ParseUuid(kUpper, /*any_case=*/true), kBytes);
}

TEST(Uuid, RefusesEveryOtherShape) {
  for (std::string_view bad : {
           "",
           "0f8fad5bd9cb469fa16570867728950e",       // no hyphens
           "0f8fad5b-d9cb-469f-a165-70867728950",    // short
           "0f8fad5b-d9cb-469f-a165-70867728950e0",  // long
           "0f8fad5-bd9cb-469f-a165-70867728950e",   // hyphen moved
           "0f8fad5b-d9cb-469f-a165-70867728950g",   // not a digit
           "0f8fad5b_d9cb_469f_a165_70867728950e",
       }) {
    // Upper case is allowed here, so a refusal can only come from the shape or a bad digit.
    EXPECT_FALSE(ParseUuid(bad, /*any_case=*/true)) << bad;
  }
}

// A GUID stores its first three groups little-endian.
TEST(Uuid, GuidOrderSwapsTheFirstThreeGroups) {
  // 0f8fad5b turns into 5bad8f0f, d9cb into cbd9 and 469f into 9f46, while the last eight bytes
  // keep their order.
  EXPECT_EQ(UuidText(SwapGuidOrder(kBytes)), "5bad8f0f-cbd9-9f46-a165-70867728950e");
  EXPECT_EQ(SwapGuidOrder(SwapGuidOrder(kBytes)), kBytes);
}

}  // namespace
}  // namespace tavix::strings
