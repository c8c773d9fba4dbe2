/*
 * Checks the MD5 helpers against known digests, and the random generators by the shape and spread
 * of what they return. Random output has no fixed value to compare with, so those tests look at
 * length, alphabet and the positions a UUID fixes, then gather results in a set, whose size drops
 * when a value repeats.
 */
#include <gtest/gtest.h>

#include <set>

#include "lib/strings/uuid.h"
#include "lib/utils/digest.h"
#include "lib/utils/random.h"

namespace tavix::utils {
namespace TAVIX_TEST_UNIT {

TEST(Md5, MatchesTheReferenceVectors) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5String(c.in), c.want) << c.in;
  // The raw digest has the byte order of its hex text, which starts with "90". The elements must
  // be unsigned, since a signed byte would compare as -112 here.
  EXPECT_EQ(Md5("abc")[0], 0x90);
  // The explicit length keeps the NUL and the "b" after it; built from the bare literal, the
  // string would end after "a".
  EXPECT_EQ(Md5String(std::string("a\0b", 3)).size(), 32u);
}

TEST(NewUUID, IsCanonicalVersionFourAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u);
    for (size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(id[p], '-') << id;
      } else {
        ASSERT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
      }
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, whose top
    // two bits are 10, leaving only 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(NewUUIDs, ManyFromOneDrawAreEachVersionFourAndUnique) {
  EXPECT_TRUE(NewUUIDs(0).empty());
  const std::vector<std::string> ids = NewUUIDs(300);
  ASSERT_EQ(ids.size(), 300u);
  for (const std::string& id : ids) {
    ASSERT_TRUE(strings::ParseUuid(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(RandStringBytes, GivesOnlyLettersAndCoversTheAlphabet) {
  EXPECT_EQ(RandStringBytes(0), "");
  std::string s = RandStringBytes(16);
  ASSERT_EQ(s.size(), 16u);
  std::set<char> letters;
  std::string big = RandStringBytes(20000);
  ASSERT_EQ(big.size(), 20000u);
  for (char c : s + big) {
    ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
    letters.insert(c);
  }
  // With even odds, 20016 letters give each of the 52 about 385 hits, so one that is absent points
  // to the generator, not to chance.
  EXPECT_EQ(letters.size(), 52u);
  EXPECT_NE(RandStringBytes(16), RandStringBytes(16));
}

}  // namespace TAVIX_TEST_UNIT
}  // namespace tavix::utils
