/*
 * Pins the email, domain and DN helpers with tables of literal inputs and expected answers. A loop
 * runs each row through the function under test and streams the input into the failure text, so a
 * broken row can be told from its neighbours. Both email checks run over one table because their
 * answers differ on some rows. The tests share no state and can run in any order.
 */
#include "frame/helper/checks.h"

#include <gtest/gtest.h>

namespace tavix::helper {
namespace TAVIX_TEST_UNIT {

TEST(EmailChecks, TablesOfAddresses) {
  struct Case {
    std::string in;
    bool email_check;
    bool check_email;
  };
  // "@b.com" is 6 bytes, so 122 letters bring the text to 128, the longest one EmailCheck takes
  // here. With one more letter in front EmailCheck refuses it and CheckEmail still accepts it.
  const std::string local128 = std::string(128 - 6, 'a') + "@b.com";  // 128 bytes
  const Case cases[] = {
      {"john.smith+tag@example.com", true, true},
      {"a@b.c", true, true},
      {"a@b", false, false},    // a single label after "@"
      {"a@b.c.", true, false},  // the loose pattern takes a trailing dot
      {"a@b..c", true, false},  // an empty label
      {"a_b@sub.example.co", true, true},
      {"a@b_c.d", false, true},  // "_" is only taken by the strict check
      {"a@b.c_d", false, true},
      {"a b@c.d", false, false},
      {"@b.c", false, false},
      {"a@@b.c", false, false},
      {"a@b.c\n", false, false},  // "$" is the very end of the text
      {"ä@b.c", false, false},
      {"", false, false},
      {local128, true, true},
      {"a" + local128, false, true},  // 129 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EmailCheck(c.in), c.email_check) << c.in;
    EXPECT_EQ(CheckEmail(c.in), c.check_email) << c.in;
  }
  // A huge address is answered, not stalled on.
  std::string huge = std::string(200000, 'a') + "@" + std::string(200000, 'b') + "!";
  // The "!" comes after 400,001 plausible bytes, so a matcher that backtracks would try many
  // splits before giving up.
  EXPECT_FALSE(EmailCheck(huge));
  EXPECT_FALSE(CheckEmail(huge));
}

TEST(IsValidDomain, HostNamesAndAddresses) {
  struct Case {
    const char* in;
    bool want;
  };
  const Case cases[] = {
      {"example.com", true},
      {"EXAMPLE.COM", true},
      {"a-b.example.io", true},
      {"example.com:636", true},
      {"example.com:123456", false},
      {"localhost", false},
      {"example.c", false},
      {"example.c0m", false},
      {"a--b.com", false},
      {"-a.com", false},
      {"a..com", false},
      {"10.0.0.1", true},
      {"255.255.255.255:389", true},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"", false},
      {"example.com ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidDomain(c.in), c.want) << c.in;
}

TEST(DomainToDN, SingleAndLists) {
  EXPECT_EQ(ParseDomainToDN("example.com"), "dc=example,dc=com");
  EXPECT_EQ(ParseDomainToDN("a.b.example.com"), "dc=a,dc=b,dc=example,dc=com");
  // The single form validates nothing: it cuts at each dot and puts "dc=" before each piece, even
  // an empty one.
  EXPECT_EQ(ParseDomainToDN(""), "dc=");
  EXPECT_EQ(ParseDomainToDN("a..b"), "dc=a,dc=,dc=b");

  auto none = ParseDomainsToDNs({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Blank entries are dropped here, not turned into "dc=" as the single form would do.
  auto blanks = ParseDomainsToDNs({"", "  ", "\t"});
  ASSERT_TRUE(blanks);
  EXPECT_TRUE(blanks->empty());

  // Entries are trimmed before the check. The trailing dot survives it and leaves an empty last
  // "dc=".
  auto ok = ParseDomainsToDNs({" example.com ", "", "corp_x.example.org.", "my-org.io_"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, (std::vector<std::string>{"dc=example,dc=com",
                                           "dc=corp_x,dc=example,dc=org,dc=", "dc=my-org,dc=io_"}));

  struct Bad {
    std::vector<std::string> in;
    const char* want;
  };
  // The error quotes the trimmed entry and names the first bad one. One bad entry fails the whole
  // list, and a null `want` checks the failure alone.
  const Bad bad[] = {
      {{"example.com", " exa mple.com "}, "invalid domain: exa mple.com"},
      {{"10.0.0.1"}, "invalid domain: 10.0.0.1"},
      {{"::1"}, "invalid domain: ::1"},
      {{"-a.com"}, "invalid domain: -a.com"},
      {{"a..com"}, "invalid domain: a..com"},
      {{std::string(64, 'a') + ".com"}, nullptr},
      {{"bad!", "also bad"}, "invalid domain: bad!"},
  };
  for (const auto& b : bad) {
    auto r = ParseDomainsToDNs(b.in);
    ASSERT_FALSE(r) << b.in.back();
    if (b.want != nullptr) {
      EXPECT_EQ(r.error().Text(), b.want);
    }
  }
  // 255 characters without the dots is the most a name may have.
  std::string longest;
  // Five labels of 51 letters give 255, with four dots on top. One more letter makes 256.
  for (int i = 0; i < 5; ++i) longest += std::string(51, 'a') + ".";
  longest.pop_back();
  EXPECT_TRUE(ParseDomainsToDNs({longest}));
  EXPECT_FALSE(ParseDomainsToDNs({longest + "a"}));
}

TEST(ParseOuNameInDN, TakesLowerCaseOuPiecesOnly) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  // The prefix match is case-sensitive, so "OU=Sales" is skipped. Pieces are cut at each comma and
  // trimmed; in the escaped row "b" becomes a piece without "ou=" and is dropped.
  const Case cases[] = {
      {"OU=Sales,ou=Staff,dc=example,dc=com", {"Staff"}},
      {"cn=a, ou=Eng , ou=R&D,dc=x", {"Eng", "R&D"}},
      {"cn=a,dc=example,dc=com", {}},
      {"", {}},
      {"ou=a\\,b,dc=x", {"a\\"}},  // escapes are not interpreted
      {"ou=,dc=x", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseOuNameInDN(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavix::helper
