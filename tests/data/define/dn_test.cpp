#include "data/define/dn.h"

#include <gtest/gtest.h>

namespace tavix::define {
namespace TAVIX_TEST_UNIT {

using Pairs = std::vector<DnPair>;

TEST(ParseDistinguishedNameTest, Parses) {
  struct Case {
    std::string_view dn;
    Pairs want;
  };
  const Case cases[] = {
      {"", {}},
      {"cn=a+sn=b,ou=x,dc=ex,dc=com",
       {{"cn", "a"}, {"sn", "b"}, {"ou", "x"}, {"dc", "ex"}, {"dc", "com"}}},
      {"ou=Sales\\, West,dc=ex", {{"ou", "Sales, West"}, {"dc", "ex"}}},
      {"cn=a;dc=b", {{"cn", "a"}, {"dc", "b"}}},
      // Every special character may be escaped.
      {"cn=\\ \\\"\\#\\+\\,\\;\\<\\=\\>\\\\", {{"cn", " \"#+,;<=>\\"}}},
      // Two hexadecimal digits give one byte; UTF-8 is built from them.
      {"cn=Caf\\C3\\A9", {{"cn", "Caf\xC3\xA9"}}},
      {"cn=a\\2cb", {{"cn", "a,b"}}},
      // Unescaped spaces around types and values are dropped, escaped ones kept.
      {" cn = John Smith  , dc = ex ", {{"cn", "John Smith"}, {"dc", "ex"}}},
      {"cn=\\ a\\ ", {{"cn", " a "}}},
      // An equals sign inside a value is taken literally.
      {"cn=a=b", {{"cn", "a=b"}}},
      // "#" starts hexadecimal BER: an OCTET STRING "ab", then a UTF8String "é".
      {"cn=#04026162,ou=#0C02C3A9", {{"cn", "ab"}, {"ou", "\xC3\xA9"}}},
      {"cn=#04026162+sn=x", {{"cn", "ab"}, {"sn", "x"}}},
      // An empty value is kept, also at the end.
      {"ou=,dc=ex", {{"ou", ""}, {"dc", "ex"}}},
      {"cn=a,ou=", {{"cn", "a"}, {"ou", ""}}},
  };
  for (const auto& c : cases) {
    auto got = ParseDistinguishedName(c.dn);
    ASSERT_TRUE(got.has_value()) << c.dn << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.dn;
  }
}

TEST(ParseDistinguishedNameTest, Refuses) {
  const std::string_view cases[] = {
      "ou",           // a type without "=" and value
      "cn=a,ou",      // the same at the end
      "=a",           // no type
      "cn=a,=b",      // no type in a later pair
      "cn=a\\",       // escape at the end
      "cn=a\\4",      // one hexadecimal digit
      "cn=a\\zz",     // not hexadecimal
      "cn=#0402616",  // odd number of hexadecimal digits
      "cn=#040361",   // BER length longer than its content
      "cn=#zz",       // BER that is not hexadecimal
  };
  for (auto dn : cases) {
    EXPECT_FALSE(ParseDistinguishedName(dn).has_value()) << dn;
  }
}

TEST(DnEscapedTest, Writes) {
  struct Case {
    Pairs pairs;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"ou", "x"}, {"dc", "ex"}, {"dc", "com"}}, "ou=x,dc=ex,dc=com"},
      {{{"ou", "Sales, West"}, {"dc", "ex"}}, "ou=Sales\\, West,dc=ex"},
      {{{"cn", ",;\"<>+\\"}}, "cn=\\,\\;\\\"\\<\\>\\+\\\\"},
      // Nothing else is escaped, the type never.
      {{{"cn", "a=b #c "}}, "cn=a=b #c "},
      {{{"c,n", "#x"}}, "c,n=#x"},
      // Invalid UTF-8 becomes the replacement character, byte by byte.
      {{{"cn",
         "a\xFF"
         "b\xC3"}},
       "cn=a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {{{"cn", "Caf\xC3\xA9"}}, "cn=Caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(DnEscaped(c.pairs), c.want);
}

TEST(DnEscapedTest, NormalisesParsedNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"OU=Sales\\2C West , DC=ex", "OU=Sales\\, West,DC=ex"},
      {"cn=a+sn=b;dc=ex", "cn=a,sn=b,dc=ex"},
      {"cn=\\#1", "cn=#1"},
  };
  for (const auto& [in, want] : cases) {
    auto pairs = ParseDistinguishedName(in);
    ASSERT_TRUE(pairs.has_value()) << in;
    EXPECT_EQ(DnEscaped(*pairs), want) << in;
  }
}

TEST(ParseRelativeNamesTest, KeepsMultiValuedNamesTogether) {
  auto got = ParseRelativeNames("cn=a+sn=b,ou=x;dc=ex");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<Pairs>{{{"cn", "a"}, {"sn", "b"}}, {{"ou", "x"}}, {{"dc", "ex"}}}));
}

TEST(DnInsideTest, ComparesRelativeNamesNotText) {
  struct Case {
    std::string_view dn;
    std::string_view unit;
    bool inside;
  };
  constexpr std::string_view kStaff = "OU=Staff,OU=Corp,DC=x";
  const Case cases[] = {
      {"CN=Ann,OU=Staff,OU=Corp,DC=x", kStaff, true},
      {kStaff, kStaff, true},
      {"CN=Ann,OU=Team,OU=Staff,OU=Corp,DC=x", kStaff, true},
      // Types in any case, blanks, escaped and hexadecimal forms decoded.
      {"cn=Ann,ou=Staff,ou=Corp,dc=x", kStaff, true},
      {"CN=Ann, OU = Staff,OU=Corp,DC=x", kStaff, true},
      {"CN=Ann,OU=R\\2CD,DC=x", "OU=R\\,D,DC=x", true},
      {"CN=Ann,OU=#04055374616666,OU=Corp,DC=x", kStaff, true},
      {"CN=Ann,OU=Staff+L=Paris,DC=x", "L=Paris+OU=Staff,DC=x", true},
      // An escaped comma is part of the value, not a separator: the entry
      // lies directly under OU=Corp.
      {"CN=Mallory\\,OU=Staff,OU=Corp,DC=x", kStaff, false},
      {"CN=Mallory\\2cOU=Staff,OU=Corp,DC=x", kStaff, false},
      {"CN=Mallory\\2C OU=Staff,OU=Corp,DC=x", kStaff, false},
      // A multi-valued name is one name, not two.
      {"CN=Mallory+OU=Staff,OU=Corp,DC=x", kStaff, false},
      // Text suffixes that are no relative-name suffix.
      {"CN=Ann,XOU=Staff,OU=Corp,DC=x", kStaff, false},
      {"CN=Ann OU=Staff,OU=Corp,DC=x", kStaff, false},
      // Values are compared as they are written.
      {"CN=Ann,OU=staff,OU=Corp,DC=x", kStaff, false},
      {"OU=Corp,DC=x", kStaff, false},
      // What does not parse, and the empty unit, contain nothing.
      {"CN=Ann\\,OU=Staff,OU=Corp,DC=x\\", kStaff, false},
      {"CN=Ann,OU=Staff,OU=Corp,DC=x", "OU=Staff\\zz,DC=x", false},
      {"CN=Ann,DC=x", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DnInside(c.dn, c.unit), c.inside) << c.dn << " in " << c.unit;
  }
}

}  // namespace
}  // namespace tavix::define
