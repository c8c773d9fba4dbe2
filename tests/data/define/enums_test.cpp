/*
 * Pins the texts and mappings that go with the user import enums: keys and names of the sources,
 * names and sources of the directory kinds, and words for the import steps. Values are cast from
 * integers or built from strings, so inputs outside the known set are covered too; these give
 * empty texts, a default source or "unknown" instead of an error. The table of sources is also
 * walked from its own side and compared with the key lookup.
 */
#include "data/define/enums.h"

#include <gtest/gtest.h>

#include <set>

namespace tavix::define {
namespace TAVIX_TEST_UNIT {

TEST(ImportUserSourceTest, KeysAndNames) {
  struct Case {
    int64_t value;
    std::string_view key;
    std::string_view name;
  };
  const Case cases[] = {
      {0, "QEN", "QEN"},
      {1, "PROFILE_MASTER_APPLICATION", "Vodadaz Uzarod"},
      {2, "GSUITE", "Google Workspace"},
      {3, "ENTRA-ID", "Microsoft Entra"},
      {4, "LDAP", "LDAP"},
      {5, "AD", "Active Directory"},
      {6, "CSV", "CSV"},
      {7, "QRV", "Tavix OS"},
      {8, "IDENTITY_PROVIDER", "Identity Provider"},
      {9, "", ""},
      {-1, "", ""},
  };
  for (const auto& c : cases) {
    auto s = static_cast<ImportUserSource>(c.value);
    EXPECT_EQ(GetSourceKey(s), c.key) << c.value;
    EXPECT_EQ(GetSourceName(s), c.name) << c.value;
  }
}

TEST(ImportUserSourceTest, KeyTableMapsBackUniquely) {
  std::set<std::string_view> keys;
  for (const auto& e : ImportUserSources()) {
    // insert reports false in second for a key seen before, so a duplicate fails here by name.
    EXPECT_TRUE(keys.insert(e.key).second) << e.key;
    EXPECT_EQ(GetSourceKey(e.source), e.key);
  }
  // Nine keys match the values 0 to 8 above; a source added to the table needs this count changed.
  EXPECT_EQ(keys.size(), 9u);
}

TEST(LdapImplTypeTest, KindTable) {
  struct Case {
    std::string_view kind;
    std::string_view name;
    std::string_view single;
    ImportUserSource source;
  };
  const Case cases[] = {
      {"ldap", "LDAP", "an LDAP", ImportUserSource::kLdap},
      {"jumpcloud", "JumpCloud", "a JumpCloud", ImportUserSource::kLdap},
      {"google-ldap", "Google Workspace", "a Google Workspace", ImportUserSource::kGsuite},
      {"ad", "Microsoft Active Directory", "an Microsoft Active Directory", ImportUserSource::kAd},
      {"okta-ldap", "Okta LDAP", "an Okta LDAP", ImportUserSource::kLdap},
      {"entra-id", "Microsoft Entra", "a Microsoft Entra", ImportUserSource::kEntraID},
      // Kinds are matched exactly.
      {"LDAP", "", "", ImportUserSource::kQen},
      {"", "", "", ImportUserSource::kQen},
  };
  // Several kinds share kLdap, so a source cannot be mapped back to one kind.
  for (const auto& c : cases) {
    LdapImplType kind(c.kind);
    EXPECT_EQ(kind.String(), c.kind);
    EXPECT_EQ(kind.GetName(), c.name) << c.kind;
    EXPECT_EQ(kind.GetSingleName(), c.single) << c.kind;
    EXPECT_EQ(kind.GetSource(), c.source) << c.kind;
  }
}

TEST(ImportStepTest, Words) {
  EXPECT_EQ(ImportStepText(ImportStep::kStart), "start");
  EXPECT_EQ(ImportStepText(ImportStep::kImported), "imported");
  EXPECT_EQ(ImportStepText(ImportStep::kConfirmed), "confirmed");
  EXPECT_EQ(ImportStepText(ImportStep::kDone), "done");
  EXPECT_EQ(ImportStepText(static_cast<ImportStep>(0)), "unknown");
  EXPECT_EQ(ImportStepText(static_cast<ImportStep>(5)), "unknown");
}

}  // namespace
}  // namespace tavix::define
