/*
 * Checks log masking from two levels: whole lines through ProtectLog, and the salted hash pool on
 * its own. Fixed kinds of text are compared with exact outputs, a generated line covers size, and
 * the handler list is checked for order. The mac mask ends in the same eight hex digits that the
 * pool's Short returns for that address, so a change to the hashing shows up in both groups of
 * tests.
 */
#include "lib/mask/sensitive_protector.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "lib/mask/hash_pool.h"
#include "support/fake_clock.h"

namespace tavix::mask {
namespace TAVIX_TEST_UNIT {

// The expected tags are tied to this value, so changing one character means working them out
// again; only mac-6a91ca50 belongs to the other salt.
constexpr char kSalt[] = "salt0123456789ab";

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(SensitiveProtectorTest, MasksEachKindOfSensitiveText) {
  const std::vector<Case> cases = {
      {"uuid", "user 123e4567-e89b-12d3-a456-426614174000 added", "user 123e***4000 added"},
      {"uuid every occurrence",
       "123e4567-e89b-12d3-a456-426614174000 and 123e4567-e89b-12d3-a456-426614174000",
       "123e***4000 and 123e***4000"},
      {"ipv4 after a blank", "login from 192.168.1.20", "login from ***1.20"},
      {"ipv4 at the start", "10.0.0.1 is down", "***.0.1 is down"},
      {"version is no address", "version v1.2.3.4", "version v1.2.3.4"},
      {"ipv4 after a multi-byte character",
       "\xc3\xa9"
       "192.168.1.20",
       "\xc3***1.20"},
      {"two addresses", "from 10.1.2.3 to 10.9.8.7", "from ***.2.3 to ***.8.7"},
      {"email", "invite john.doe@example.com now", "invite john*** now"},
      {"device id between delimiters", "device 0123456789ab, online", "device 012345***ab, online"},
      {"device id at the end", "device 0123456789ab", "device 0123456***ab"},
      {"device id in quotes", "{\"id\":\"0123456789ab\"}", "{\"id\":\"012345***ab\"}"},
      {"device name", "VO-VOV-1A2B offline", "VO-VOV***2B offline"},
      {"device name lower case is not one", "vo-vov-1a2b offline", "vo-vov-1a2b offline"},
      {"mac", "mac aa:bb:cc:dd:ee:ff seen", "mac mac-2366283a seen"},
      {"mac twice", "aa:bb:cc:dd:ee:ff/aa:bb:cc:dd:ee:ff", "mac-2366283a/mac-2366283a"},
      {"access token to the end of the line", "GET https://h/x?access_token=abc&y=1",
       "GET https://h/xac_tk-5cf10bc8"},
      {"access token stops at a newline", "GET /x?access_token=abc&y=1\nnext",
       "GET /xac_tk-5cf10bc8\nnext"},
      {"access token past a byte that is not UTF-8",
       "GET /x?access_token=abc\xff"
       "SECRET&y=1",
       "GET /xac_tk-99fce04a"},
      {"access token past a multi-byte character",
       "GET /x?access_token=ab\xc3\xa9"
       "SECRET\nnext",
       "GET /xac_tk-020c6a44\nnext"},
      {"nothing sensitive", "[: 12] Default: started", "[: 12] Default: started"},
      {"empty", "", ""},
  };
  // One protector serves every row, so a row must not depend on what earlier rows masked.
  auto p = NewSensitiveProtecter(kSalt);
  for (const auto& c : cases) {
    EXPECT_EQ(p->ProtectLog(c.in), c.out) << c.name;
  }
}

// A debug line listing every id of a large run: each id is masked, and the
// line is masked in one pass (the old rescan from the start for every id took
// seconds at this size).
TEST(SensitiveProtectorTest, LongListsOfIdsAreMaskedWhole) {
  constexpr int kIds = 20000;
  std::string in = "[ImportConfirm] actionNewUsers: [";
  std::string want = in;
  for (int i = 0; i < kIds; ++i) {
    // The counter fills both ends of the id: 10000 is 2710 in hex, so the id starts with 00002710,
    // ends with 000000002710 and masks to 0000***2710.
    std::string id = fmt::format("{:08x}-e89b-12d3-a456-{:012x}", i, i);
    std::string mail = fmt::format("user{}@example.test", i);
    in += id + " " + mail + " ";
    // The first four characters of each address are "user", so all mail masks are alike and the
    // ids tell the entries apart.
    want += id.substr(0, 4) + "***" + id.substr(id.size() - 4) + " " + mail.substr(0, 4) + "*** ";
  }
  in += "]";
  want += "]";
  auto p = NewSensitiveProtecter(kSalt);
  EXPECT_EQ(p->ProtectLog(in), want);
}

TEST(SensitiveProtectorTest, HashesDependOnTheSaltAndStayStable) {
  auto a = NewSensitiveProtecter(kSalt);
  auto again = NewSensitiveProtecter(kSalt);  // as after a restart
  auto other = NewSensitiveProtecter("other");
  const std::string msg = "mac aa:bb:cc:dd:ee:ff";
  EXPECT_EQ(a->ProtectLog(msg), "mac mac-2366283a");
  EXPECT_EQ(a->ProtectLog(msg), "mac mac-2366283a");
  EXPECT_EQ(again->ProtectLog(msg), "mac mac-2366283a");
  EXPECT_EQ(other->ProtectLog(msg), "mac mac-6a91ca50");
}

TEST(SensitiveProtectorTest, HandlersInOrderWithCompiledPatterns) {
  auto handlers = NewRegexpHandlers();
  std::vector<std::string> tags;
  for (const auto& h : handlers) {
    // A pattern that fails to compile is reported with its tag, and the loop goes on to collect
    // the remaining tags.
    EXPECT_TRUE(h->GetRegexp().ok()) << h->GetTag() << ": " << h->GetRegexp().error();
    tags.emplace_back(h->GetTag());
  }
  // Vector equality depends on order, so adding, dropping or moving a handler fails here.
  EXPECT_EQ(tags, (std::vector<std::string>{"uuid", "ipv4", "mac", "email", "dev_id", "zq_name",
                                            "ac_tk"}));
}

TEST(HashPoolTest, SaltThenKeySha256) {
  auto pool = NewHashPool(kSalt);
  EXPECT_EQ(pool->Get("aa:bb:cc:dd:ee:ff"),
            "2366283a1aa76d1b8b90eece7755fbf2345ef02e9670017d8ba25dcdd0adfc1e");
  // The short form is the first eight hex digits of the full digest above.
  EXPECT_EQ(pool->Short("aa:bb:cc:dd:ee:ff"), "2366283a");
}

TEST(HashPoolTest, ExpiredEntriesAreComputedAgainWithTheSameResult) {
  auto clock = std::make_shared<tavix::testing::FakeClock>();
  auto pool = NewHashPool(kSalt, clock);
  std::string first = pool->Get("k");
  clock->Advance(std::chrono::minutes(11));
  // Salt and key alone decide the digest, so the passing of time must not change it.
  EXPECT_EQ(pool->Get("k"), first);
}

}  // namespace
}  // namespace tavix::mask
