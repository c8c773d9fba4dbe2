/*
 * Exercises reading one directory entry and a list of entries. Entry builds a shared sample whose
 * attributes each hold a name, text values and raw values; the tests read it by exact name, as
 * GUID text, and as name-to-value maps. The list tests cover the demand for exactly one result and
 * the conversion to users.
 */
#include "data/directory/entry.h"

#include <gtest/gtest.h>

#include "lib/errors/errs.h"

namespace tavix::model {
namespace TAVIX_TEST_UNIT {

// Gives the bytes 0 to n-1. The first is NUL, so the text has to be built by appending and not
// from a C literal.
std::string Bytes(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>(i);
  return out;
}

LDAPEntry Entry() {
  LDAPEntry e;
  e.DN = "cn=a,dc=ex";
  // "mail" and "Mail" differ only in case, "empty" has no values, "textOnly" has no raw values,
  // and the "dn" attribute contradicts the entry's own DN.
  e.Attributes = {
      {"objectGUID", {Bytes(16)}, {Bytes(16)}},
      {"short", {Bytes(15)}, {Bytes(15)}},
      {"mail", {"a@ex.com", "b@ex.com"}, {"a@ex.com", "b@ex.com"}},
      {"Mail", {"upper@ex.com"}, {"upper@ex.com"}},
      {"empty", {}, {}},
      {"dn", {"cn=spoofed"}, {"cn=spoofed"}},
      {"textOnly", {"x"}, {}},
  };
  return e;
}

TEST(LdapEntryTest, GuidText) {
  auto e = Entry();
  auto guid = e.GetAttributeGUID("objectGUID");
  ASSERT_TRUE(guid.has_value());
  // The first three groups are stored with the low byte first, so bytes 00 01 02 03 read as
  // 03020100. The last eight bytes keep their order.
  EXPECT_EQ(*guid, "03020100-0504-0706-0809-0a0b0c0d0e0f");
  // Any other length gives the empty text without an error.
  auto short_guid = e.GetAttributeGUID("short");
  ASSERT_TRUE(short_guid.has_value());
  EXPECT_EQ(*short_guid, "");
  EXPECT_EQ(GuidText(Bytes(17)), "");
  // Bytes above 7f check that a signed char is not widened into extra hex digits.
  EXPECT_EQ(GuidText("\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\xf6\xf5\xf4\xf3\xf2\xf1\xf0"),
            "fcfdfeff-fafb-f8f9-f7f6-f5f4f3f2f1f0");
  // No attribute, or an attribute without raw values.
  for (std::string_view name : {"missing", "textOnly", "objectguid"}) {
    auto got = e.GetAttributeGUID(name);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().Text(), "no value for " + std::string(name));
  }
  // The Must form raises the failure as an exception where the plain form returns it.
  EXPECT_THROW(e.MustGetAttributeGUID("missing"), errs::RaisedError);
  EXPECT_EQ(e.MustGetAttributeGUID("objectGUID"), *guid);
}

TEST(LdapEntryTest, AttributeMaps) {
  auto e = Entry();
  auto attrs = e.ToAttrs();
  EXPECT_EQ(attrs.count("empty"), 0u);
  EXPECT_EQ(attrs["mail"], "a@ex.com");
  EXPECT_EQ(attrs["Mail"], "upper@ex.com");
  // The entry's real DN replaces an attribute called "dn".
  EXPECT_EQ(attrs["dn"], "cn=a,dc=ex");
  auto lower = e.ToLowerKeyAttrs();
  EXPECT_EQ(lower.count("Mail"), 0u);
  EXPECT_EQ(lower["objectguid"], Bytes(16));
  EXPECT_EQ(lower["dn"], "cn=a,dc=ex");

  // Names match exactly, the first attribute of a name wins.
  EXPECT_EQ(e.GetAttributeValues("mail"), (std::vector<std::string>{"a@ex.com", "b@ex.com"}));
  EXPECT_TRUE(e.GetAttributeValues("MAIL").empty());
  EXPECT_TRUE(e.HasAttribute("empty"));
  EXPECT_FALSE(e.HasAttribute("EMPTY"));

  // Only the raw values go; the text values must survive.
  e.ClearByteValues();
  EXPECT_TRUE(e.GetAttributeByteValues("mail").empty());
  EXPECT_EQ(e.GetAttributeValues("mail").size(), 2u);
}

TEST(LdapEntriesTest, SingleAndUserList) {
  LDAPEntries none;
  auto got = none.Single();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(DoesntExist()));
  EXPECT_EQ(got.error().Text(), "DoesntExist");

  LDAPEntries two{{Entry(), Entry()}};
  got = two.Single();
  ASSERT_FALSE(got.has_value());
  // Two equal entries are still too many: Single counts and does not merge. The two failures must
  // also stay distinguishable by Is.
  EXPECT_TRUE(got.error().Is(TooManyEntries()));
  EXPECT_FALSE(got.error().Is(DoesntExist()));

  LDAPEntries one{{Entry()}};
  got = one.Single();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Entry());

  LDAPEntry named;
  named.Attributes = {{"givenName", {"Ann"}, {"Ann"}}, {"sn", {"Lee", "Li"}, {"Lee", "Li"}}};
  LDAPEntries list{{Entry(), named}};
  auto users = list.ToLdapUserList();
  ASSERT_EQ(users.size(), 2u);
  // Every value of "mail" is taken, while the differently spelled "Mail" adds nothing.
  EXPECT_EQ(users[0].Email, (std::vector<std::string>{"a@ex.com", "b@ex.com"}));
  EXPECT_TRUE(users[0].FirstName.empty());
  EXPECT_EQ(users[1], (LDAPUser{{}, {"Ann"}, {"Lee", "Li"}}));
}

}  // namespace
}  // namespace tavix::model
