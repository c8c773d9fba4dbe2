#include "lib/strings/packed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix::strings {
namespace TAVIX_TEST_UNIT {

const std::string kUuid = "0b9d2c4e-7f1a-4c3b-9e8d-112233445566";

// Every text reads back as it was, ids in their canonical form in 17 bytes,
// anything else (an upper-case or misplaced UUID among them) as its bytes.
TEST(PackedTest, TextsReadBackAsTheyWere) {
  struct Case {
    std::string text;
    size_t packed;  // bytes
  };
  std::string upper = kUuid;
  upper[0] = 'B';
  std::string shifted = kUuid;
  std::swap(shifted[8], shifted[9]);
  std::string binary("\xff\xfe\x00\x01", 4);
  const Case cases[] = {
      {"", 1},
      {"u1", 3},
      {kUuid, 17},
      {upper, 37},
      {shifted, 37},
      {kUuid + "0", 38},
      {binary, 5},
      {std::string(253, 'x'), 254},
      {std::string(254, 'x'), 259},
      {std::string(70000, 'y'), 70005},
  };
  std::string all;
  for (const auto& c : cases) {
    EXPECT_EQ(Packed(c.text).size(), c.packed) << c.text.substr(0, 40);
    AppendPacked(all, c.text);
  }
  size_t at = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(PackedSize(all, at), c.packed);
    EXPECT_EQ(ReadPacked(all, at), c.text);
  }
  EXPECT_EQ(at, all.size());
}

TEST(PackedTest, AListHoldsItsTextsInOrder) {
  const std::vector<std::string> texts = {kUuid, "", "b", kUuid, "a", "b", "A"};
  PackedList list(texts);
  EXPECT_EQ(list.size(), texts.size());
  EXPECT_EQ(list, texts);
  EXPECT_EQ(list.ToVector(), texts);
  EXPECT_EQ(list.Slice(2, 4), (std::vector<std::string>{"b", kUuid}));
  EXPECT_EQ(list.Key(0), list.Key(3));
  EXPECT_NE(list.Key(2), list.Key(4));
  std::vector<std::string> read;
  for (const std::string& t : list) read.push_back(t);
  EXPECT_EQ(read, texts);

  // Without empty texts and repeats, each where it first shows.
  EXPECT_EQ(list.Unique(), (PackedList{kUuid, "b", "a", "A"}));

  PackedList more = {"z"};
  more.Append(list);
  EXPECT_EQ(more.size(), texts.size() + 1);
  EXPECT_EQ(more[0], "z");
  EXPECT_EQ(more[4], kUuid);
  EXPECT_EQ(more.Key(1), more.Key(4));
  more.clear();
  EXPECT_TRUE(more.empty());
  EXPECT_FALSE(list == std::vector<std::string>(texts.begin(), texts.end() - 1));

  EXPECT_EQ(list.Find("b"), 2u);
  EXPECT_EQ(list.Find("B"), list.size());
  list.Erase(2);  // the first "b"
  EXPECT_EQ(list, (std::vector<std::string>{kUuid, "", kUuid, "a", "b", "A"}));
  list.Erase(0);
  list.Erase(list.size() - 1);
  EXPECT_EQ(list, (std::vector<std::string>{"", kUuid, "a", "b"}));
  EXPECT_EQ(list.Find(kUuid), 1u);
}

// A kept text's view stays valid as more are kept, long ones among them.
TEST(PackedTest, AnArenaKeepsItsTextsWhereTheyAre) {
  TextArena arena;
  std::vector<std::string> texts;
  std::vector<std::string_view> kept;
  for (int i = 0; i < 20000; ++i) {
    texts.push_back(i % 1000 == 7 ? std::string(20000 + i, 'a' + i % 26) : "id-" + std::to_string(i));
    kept.push_back(arena.Keep(texts.back()));
  }
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(kept[i], texts[i]) << i;
  EXPECT_TRUE(arena.Keep("").empty());
}

}  // namespace
}  // namespace tavix::strings
