/*
 * Checks how directory records are filled and judged. User and group records take their values tag
 * by tag, first through direct SetFieldValue calls and then through the entry parser, which maps
 * the attributes of an LDAP entry to tags by a schema. The status test sets the fields of a user
 * directly and asks for a status at a fixed time, so the result does not depend on the system
 * clock. The tests share no state beyond the small builders for schemas and attributes.
 */
#include "data/directory/users.h"

#include <gtest/gtest.h>

#include <set>

#include "data/directory/attribute_schema.h"
#include "data/directory/entry.h"
#include "directory/entry_parser.h"
#include "lib/utils/digest.h"

namespace tavix::model {
namespace TAVIX_TEST_UNIT {

using std::chrono::system_clock;

// Setting a field reports success even when the tag is unknown or the text does not parse; the
// record then stays at its defaults. A caller therefore can't learn from the result whether a
// value was taken.
TEST(LdapUserTest, SetFieldValueByTag) {
  struct Case {
    std::string tag, value;
    LdapUser want;
  };
  // Builds the expected record from a default one with a single change. Comparing whole records
  // then also catches a value written to a second field by mistake.
  auto with = [](auto set) {
    LdapUser u;
    set(u);
    return u;
  };
  // The two numbers fail differently. Text that is not wholly a number, such as "12abc" or "+-1",
  // is dropped, while an expiry too large for 64 bits is clamped to INT64_MAX or INT64_MIN. A
  // single leading plus is accepted, so "+66" gives 66. The flag takes "True" and "t" but not
  // "tRUE" or "yes", and tags match by exact case.
  const Case cases[] = {
      {"ldap.user.id", "x", with([](LdapUser& u) { u.UniqueIdentifier = "x"; })},
      {"ldap.user.uid", "x", with([](LdapUser& u) { u.Uid = "x"; })},
      {"ldap.user.name", "x", with([](LdapUser& u) { u.Username = "x"; })},
      {"ldap.user.email", "x", with([](LdapUser& u) { u.Email = "x"; })},
      {"ldap.user.first_name", "x", with([](LdapUser& u) { u.FirstName = "x"; })},
      {"ldap.user.last_name", "x", with([](LdapUser& u) { u.LastName = "x"; })},
      {"ldap.user.display_name", "x", with([](LdapUser& u) { u.DisplayName = "x"; })},
      {"ldap.user.update_time", "x", with([](LdapUser& u) { u.UpdateTime = "x"; })},
      {"ldap.user.status", "514", with([](LdapUser& u) { u.UserAccountControl = 514; })},
      {"ldap.user.status", "+66", with([](LdapUser& u) { u.UserAccountControl = 66; })},
      {"ldap.user.status", "abc", LdapUser{}},
      {"ldap.user.status", "12abc", LdapUser{}},
      {"ldap.user.status", "+-1", LdapUser{}},
      {"ldap.user.accountExpires", "-5", with([](LdapUser& u) { u.AccountExpires = -5; })},
      {"ldap.user.accountExpires", "99999999999999999999",
       with([](LdapUser& u) { u.AccountExpires = INT64_MAX; })},
      {"ldap.user.accountExpires", "-99999999999999999999",
       with([](LdapUser& u) { u.AccountExpires = INT64_MIN; })},
      {"ldap.user.suspended", "True", with([](LdapUser& u) { u.Suspended = true; })},
      {"ldap.user.suspended", "t", with([](LdapUser& u) { u.Suspended = true; })},
      {"ldap.user.suspended", "yes", LdapUser{}},
      {"ldap.user.suspended", "tRUE", LdapUser{}},
      {"ldap.user.phone", "1", LdapUser{}},
      {"LDAP.USER.ID", "1", LdapUser{}},
  };
  for (const auto& c : cases) {
    LdapUser u;
    EXPECT_TRUE(u.SetFieldValue({c.tag, c.value}).has_value());
    EXPECT_EQ(u, c.want) << c.tag << "=" << c.value;
  }
  LdapGroup g;
  EXPECT_TRUE(g.SetFieldValue({"ldap.group.id", "1"}).has_value());
  EXPECT_TRUE(g.SetFieldValue({"ldap.group.name", "n"}).has_value());
  // A user tag given to a group is accepted and ignored; the name checked below is still "n".
  EXPECT_TRUE(g.SetFieldValue({"ldap.user.name", "u"}).has_value());
  g.UpDN = "dc=up";
  g.SetSourceDN("cn=n,dc=up");
  EXPECT_EQ(g.ID, "1");
  EXPECT_EQ(g.Name, "n");
  EXPECT_EQ(g.GetSourceDN(), "cn=n,dc=up");
  EXPECT_EQ(g.UpDN, "dc=up");
}

TEST(LdapUserTest, AttributeStatusFirstMatch) {
  // 2024-01-01 00:00 UTC as an Active Directory file time, and a fixed now after it.
  const int64_t kJan2024 = (1704067200LL * 10000000LL) + 116444736000000000LL;
  // Sixty seconds after the expiry value above, so that value counts as expired. The row that adds
  // 3600 seconds lies 59 minutes ahead of this time and does not.
  const auto now = system_clock::from_time_t(1704067200 + 60);
  struct Case {
    std::string name;
    int64_t uac, expires;
    bool suspended;
    std::string email;
    UserAttributeStatus want;
  };
  // The first match wins, in the order disabled, expired, suspended, e-mail. The top row would
  // satisfy the first three and also has no address, so it proves the order. An expiry of 0 or
  // INT64_MAX means none. An address of blanks alone counts as missing, but a leading space before
  // a real address makes it invalid, as the address is not trimmed first.
  const Case cases[] = {
      {"disabled wins over expired", 514, kJan2024, true, "", UserAttributeStatus::kDisabled},
      {"expired", 512, kJan2024, true, "", UserAttributeStatus::kExpired},
      {"never expires", 512, INT64_MAX, false, "a@b.c", UserAttributeStatus::kNormal},
      {"not yet expired", 512, kJan2024 + 3600LL * 10000000LL, false, "a@b.c",
       UserAttributeStatus::kNormal},
      {"suspended", 0, 0, true, "", UserAttributeStatus::kSuspended},
      {"blank e-mail", 512, 0, false, " \t ", UserAttributeStatus::kNoEmail},
      {"invalid e-mail", 0, 0, false, "a@b", UserAttributeStatus::kInvalidEmail},
      {"spaces around e-mail", 0, 0, false, " a@b.c", UserAttributeStatus::kInvalidEmail},
      {"normal", 0, 0, false, "a.b@ex.com", UserAttributeStatus::kNormal},
  };
  for (const auto& c : cases) {
    LdapUser u;
    u.UserAccountControl = c.uac;
    u.AccountExpires = c.expires;
    u.Suspended = c.suspended;
    u.Email = c.email;
    EXPECT_EQ(u.AttributeStatusAt(now), c.want) << c.name;
  }
  EXPECT_EQ(String(UserAttributeStatus::kNoEmail), "no email address");
  EXPECT_EQ(String(UserAttributeStatus::kInvalidEmail), "invalid email address");
  EXPECT_EQ(String(UserAttributeStatus::kNormal), "normal");
  // A number outside the named statuses gets a text too.
  EXPECT_EQ(String(static_cast<UserAttributeStatus>(9)), "unknown");
}

// The distinguished name stands in as identifier only while OuID is empty.
TEST(AdOuTest, Identifier) {
  AdOu ou;
  ou.DN = "ou=a,dc=ex";
  EXPECT_EQ(ou.GetOuIdentifier(), "ou=a,dc=ex");
  ou.OuID = "guid";
  EXPECT_EQ(ou.GetOuIdentifier(), "guid");
}

// The records filled through the parsed-model contract by the connectors'
// entry parser.
Result<bool> ParseEntry(const ImportSchemeDefinition& schema, const LDAPEntry& entry,
                        std::string_view object_type, ParsedModel& target) {
  return directory::AttributeParser(&schema, entry, object_type).Parse(target);
}

// Each attribute row gives the tag to fill, the LDAP attribute to read and the conversion to
// apply. Both identifiers are listed as required, yet a user entry parses without a group
// identifier, so a required tag counts only for the object type being parsed. The phone tag has no
// field in the user record and must not make the parse fail.
ImportSchemeDefinition Schema() {
  ImportSchemeDefinition s;
  s.Metadata.RequiredField = std::vector<std::string>{"ldap.user.id", "ldap.group.id"};
  auto& user = s.AttributeSchema["user"].Attributes;
  user["id"] = {"ldap.user.id", "objectGUID", "guid"};
  user["email"] = {"ldap.user.email", "mail", "string"};
  user["status"] = {"ldap.user.status", "userAccountControl", "integer"};
  user["name"] = {"ldap.user.name", "photo", "bytes"};
  user["uid"] = {"ldap.user.uid", "uid", "md5"};
  user["phone"] = {"ldap.user.phone", "telephoneNumber", "string"};
  auto& group = s.AttributeSchema["group"].Attributes;
  group["id"] = {"ldap.group.id", "entryUUID", "string"};
  group["name"] = {"ldap.group.name", "cn", "string"};
  return s;
}

// The same value goes into both lists of the attribute, so it is copied twice and only the name is
// moved.
EntryAttribute Attr(std::string name, std::string value) {
  return {std::move(name), {value}, {value}};
}

TEST(ParsedModelTest, DoubleFillsRecordsByTag) {
  std::string guid;
  // The bytes run from A0 to AF, so their order can be read off the resulting text. The first
  // three groups come out reversed (a3a2a1a0, a5a4, a7a6) and the last eight bytes in their given
  // order.
  for (int i = 0; i < 16; ++i) guid += static_cast<char>(0xA0 + i);
  LDAPEntry user_entry{
      "cn=ann,dc=ex",
      {Attr("objectGUID", guid), Attr("mail", "ann@ex.com"), Attr("Mail", "other@ex.com"),
       Attr("userAccountControl", "514"), Attr("photo", std::string("\x00\xff\x10", 3)),
       Attr("uid", "ab"), Attr("telephoneNumber", "123")}};
  LdapUser u;
  auto parsed = ParseEntry(Schema(), user_entry, "user", u);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_TRUE(*parsed);
  EXPECT_EQ(u.UniqueIdentifier, "a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf");
  // "Mail" differs from the schema's "mail" in case and does not replace the first address.
  EXPECT_EQ(u.Email, "ann@ex.com");
  EXPECT_EQ(u.UserAccountControl, 514);
  EXPECT_TRUE(u.IsDisabled());
  // The bytes type is written as base64: 00 FF 10 becomes "AP8Q".
  EXPECT_EQ(u.Username, "AP8Q");
  // The value's own bytes come first in hex, 6162 for "ab", with a 32-digit digest after them, 36
  // digits in all.
  EXPECT_EQ(u.Uid, "6162d41d8cd98f00b204e9800998ecf8427e");
  // The name comes from the entry itself, not from an attribute in the schema.
  EXPECT_EQ(u.DN, "cn=ann,dc=ex");

  // A 15-byte GUID reads as empty: for the required identifier that ends the
  // parse as a missing value does, and the record keeps what it held.
  LDAPEntry short_guid{"cn=b,dc=ex", {Attr("objectGUID", guid.substr(1))}};
  LdapUser b;
  b.Email = "kept@ex.com";
  parsed = ParseEntry(Schema(), short_guid, "user", b);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(b.UniqueIdentifier, "");
  EXPECT_EQ(b.Email, "kept@ex.com");

  // A required field without a value ends the parse; the record is untouched.
  LDAPEntry no_id{"cn=c,dc=ex", {Attr("mail", "c@ex.com"), Attr("objectguid", guid)}};
  LdapUser c;
  parsed = ParseEntry(Schema(), no_id, "user", c);
  ASSERT_FALSE(parsed.has_value());
  // The message names the LDAP attribute, not the tag. An attribute spelled "objectguid" does not
  // satisfy "objectGUID".
  EXPECT_EQ(parsed.error().Text(), "attribute objectGUID not found");
  EXPECT_EQ(c, LdapUser{});

  // Groups take only their two tags; an object type missing from the schema
  // parses nothing without an error.
  LDAPEntry group_entry{"cn=g,dc=ex", {Attr("entryUUID", "u-1"), Attr("cn", "Staff")}};
  LdapGroup g;
  parsed = ParseEntry(Schema(), group_entry, "group", g);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(g.ID, "u-1");
  EXPECT_EQ(g.Name, "Staff");
  EXPECT_EQ(g.DN, "cn=g,dc=ex");
  LdapGroup none;
  parsed = ParseEntry(Schema(), group_entry, "unit", none);
  ASSERT_TRUE(parsed.has_value());
  // Success holding false tells a caller that nothing was parsed; the user entry above gave true.
  // Even the DN stays unset here.
  EXPECT_FALSE(*parsed);
  EXPECT_EQ(none, LdapGroup{});
}

}  // namespace
}  // namespace tavix::model
