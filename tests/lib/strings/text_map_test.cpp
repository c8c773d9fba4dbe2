#include "lib/strings/text_map.h"

#include <gtest/gtest.h>

#include <string>

namespace tavix::strings {
namespace TAVIX_TEST_UNIT {

// Keys found by their bytes whatever their number (the index grows many
// times over), the first value of a key kept, the empty text a key like any
// other, and a moved map still finding every key.
TEST(TextMap, KeysFoundAcrossGrowthAndMove) {
  TextMap<int> map;
  constexpr int kKeys = 20000;
  for (int i = 0; i < kKeys; ++i) {
    auto [value, fresh] = map.Emplace("user-" + std::to_string(i), i);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*value, i);
  }
  auto [again, fresh] = map.Emplace("user-7", -1);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(*again, 7);
  *again = 70;
  EXPECT_FALSE(map.contains(""));
  EXPECT_TRUE(map.Emplace("", 5).second);
  EXPECT_FALSE(map.contains("user-"));
  EXPECT_FALSE(map.contains("user-20000"));

  TextMap<int> moved = std::move(map);
  EXPECT_EQ(moved.size(), static_cast<size_t>(kKeys) + 1);
  for (int i = 0; i < kKeys; ++i) {
    const int* v = moved.Find("user-" + std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, i == 7 ? 70 : i);
  }
  EXPECT_EQ(*moved.Find(""), 5);
}

}  // namespace
}  // namespace tavix::strings
