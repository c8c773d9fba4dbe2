/*
 * Holds the table returned by ApiTypes() against a hand-written list of definition names, and
 * probes single entries through FindApiType. The first test walks the table once, gathering the
 * names it meets and the entries whose type is spelled differently from their definition, and
 * compares both collections only after the walk. The second test looks up chosen entries and
 * checks their kind, their values or their schema. Adding, dropping or renaming a definition
 * therefore needs a matching change in the list, in its count and, for a new spelling, in the map
 * of renamed types.
 */
#include "data/apitypes/catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace tavix::models {
namespace TAVIX_TEST_UNIT {

// The definitions of the API description, as it names them.
constexpr std::string_view kDefinitions[] = {"ActuatorHealth",
                                             "AdOu",
                                             "Address",
                                             "AuthenticationScheme",
                                             "AuthenticationSchemes",
                                             "BindImportUser",
                                             "BulkSupported",
                                             "CheckLdapAttributeMappingConfigResp",
                                             "CloudDirectoryBaseConfig",
                                             "ConfirmParams",
                                             "Email",
                                             "EnterpriseUser",
                                             "ErrorResponse",
                                             "FetchParams",
                                             "FilterSupported",
                                             "GetIdPsResp",
                                             "GetLdapBaseConfigResp",
                                             "GetLdapImportConfigResp",
                                             "IdPConfig",
                                             "IdPConfigCheck",
                                             "IdpDetail",
                                             "IdpInitData",
                                             "ImportLogPageItem",
                                             "ImportLogsParams",
                                             "ImportRecordPageItem",
                                             "ImportRecordsParams",
                                             "ImportResult",
                                             "ImportResultUser",
                                             "ImportScopeResp",
                                             "ImportSearchParams",
                                             "ImportTaskMeta",
                                             "ImportUndoIgnoreParams",
                                             "ImportUserBind",
                                             "ImportUserPageItem",
                                             "InitDirectoryParams",
                                             "LdapAttributeMappingConfig",
                                             "LdapAttributeSchema",
                                             "LdapBaseConfig",
                                             "LdapDelegateLoginResp",
                                             "LdapDelegateReq",
                                             "LdapGroupInfo",
                                             "LdapImplStringType",
                                             "LdapImportRule",
                                             "LdapIntegrationConfig",
                                             "LdapSetupReq",
                                             "LdapStringType",
                                             "LdapUser",
                                             "LdapUserInfo",
                                             "ListLdapImportRulesResp",
                                             "ListOuRes",
                                             "Meta",
                                             "Name",
                                             "Patch",
                                             "PatchOperation",
                                             "PhoneNumber",
                                             "Photo",
                                             "ProfileMasterInfo",
                                             "ProvisionSettings",
                                             "QrvGroup",
                                             "ResourceAttributes",
                                             "ResourceResponse",
                                             "SAMLSsoUrl",
                                             "Safeguard",
                                             "SaveAdConnectOuBody",
                                             "SaveAdImportScopeBody",
                                             "SaveLdapImportScopeBody",
                                             "ScimGroup",
                                             "ScimSettings",
                                             "ScimUser",
                                             "SearchRequest",
                                             "SearchResponse",
                                             "ServiceProviderConfig",
                                             "StandardApiResponse",
                                             "StandardPageApiResponse",
                                             "Supported",
                                             "SystemBackupReq",
                                             "SystemBackupResp",
                                             "SystemMetrics",
                                             "SystemRestoreReq",
                                             "SystemStatus",
                                             "ThirdPartGroup",
                                             "UpdateLdapAttributeSchemaItem"};

// Set equality finds missing and extra names, but it is blind to repeats and to a name dropped
// from both sides. The count and the insert check below close those two gaps.
TEST(CatalogTest, EveryDefinitionHasItsRecord) {
  // Comparing the list with the table would still pass if one definition vanished from both. The
  // fixed count makes such a change deliberate.
  ASSERT_EQ(std::size(kDefinitions), 82u);
  // The views point at string literals, which live for the whole program, so the set can hold them
  // without copying the text.
  std::set<std::string_view> want(std::begin(kDefinitions), std::end(kDefinitions));
  std::set<std::string_view> got;
  std::map<std::string_view, std::string_view> renamed;
  for (const auto& t : ApiTypes()) {
    // insert() reports in its second member whether the name was new. Without this check a
    // repeated entry would disappear in the set and the final comparison would still hold.
    EXPECT_TRUE(got.insert(t.definition).second) << "listed twice: " << t.definition;
    // Enumerations, attribute maps and definitions without a record are not asked for a schema
    // here; the second test looks at examples of them.
    if (t.kind == ApiTypeKind::kRecord) {
      // A null schema has to end the test at once, because the next two checks read through the
      // pointer.
      ASSERT_NE(t.schema, nullptr) << t.definition;
      // The schema carries the name of the C++ type, not that of the definition. The two differ
      // for the renamed entries: a schema for IdPConfig is expected to call itself IDPConfig.
      EXPECT_EQ(t.schema->name, t.type);
      EXPECT_FALSE(t.schema->fields.empty()) << t.definition;
    }
    // Entries of kind kNoRecord are passed over, so whatever they give as their type does not
    // count as a renaming.
    if (t.type != t.definition && t.kind != ApiTypeKind::kNoRecord) {
      renamed[t.definition] = t.type;
    }
  }
  // Equality works in both directions: a definition without an entry fails, and so does an entry
  // that the list does not name.
  EXPECT_EQ(got, want);
  // The expected renamings differ from the definitions in capital letters only, as GetIdPsResp and
  // GetIDPsResp do. The maps are compared whole, so an unlisted renaming fails just as a lost one
  // does.
  const std::map<std::string_view, std::string_view> want_renamed = {
      {"StandardApiResponse", "StandardAPIResponse"},
      {"StandardPageApiResponse", "StandardPageAPIResponse"},
      {"GetIdPsResp", "GetIDPsResp"},
      {"IdPConfig", "IDPConfig"},
      {"IdPConfigCheck", "IDPConfigCheck"},
      {"SAMLSsoUrl", "SAMLSsoURL"}};
  EXPECT_EQ(renamed, want_renamed);
}

// Covers what the walk over the table leaves open: the values of an enumeration, a record that is
// no definition of its own, definitions kept without a record, and a name that is not known.
TEST(CatalogTest, EnumerationsInlineRecordsAndUnkeptDefinitions) {
  const auto* impl = FindApiType("LdapImplStringType");
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->kind, ApiTypeKind::kStringEnum);
  // Copying into a vector makes this an element by element comparison, so the order counts too.
  // Validation messages list the allowed kinds in this same order.
  EXPECT_EQ(std::vector<std::string_view>(impl->values.begin(), impl->values.end()),
            (std::vector<std::string_view>{"google-ldap", "jumpcloud", "ldap", "entra-id", "ad"}));

  // This name is absent from kDefinitions, and the first test would fail if ApiTypes() listed it.
  // The lookup must therefore also find records that are declared inline within another
  // definition.
  const auto* directory = FindApiType("ActuatorHealthDirectory");
  ASSERT_NE(directory, nullptr);
  ASSERT_NE(directory->schema, nullptr);
  // The three fields are the name, status and type that appear when a health answer is encoded.
  EXPECT_EQ(directory->schema->fields.size(), 3u);

  // The definition stays in the catalogue although no record stands behind it. Its entry still
  // carries values, and their number is fixed here so that none is lost unnoticed.
  const auto* bind = FindApiType("ImportUserBind");
  ASSERT_NE(bind, nullptr);
  EXPECT_EQ(bind->kind, ApiTypeKind::kNoRecord);
  EXPECT_EQ(bind->values.size(), 15u);
  // Only the number of values is compared, so a change in their wording or order would pass this
  // line.
  EXPECT_EQ(FindApiType("SaveAdImportScopeBody")->values.size(), 4u);
  // An attribute map has a kind of its own, which keeps it out of the schema checks made for
  // records in the first test.
  EXPECT_EQ(FindApiType("ResourceAttributes")->kind, ApiTypeKind::kAttributeMap);
  // A name that is not in the catalogue yields a null pointer, so callers can tell it from an
  // entry of kind kNoRecord, which is found.
  EXPECT_EQ(FindApiType("TestAutoImportOKBodyAllOf1"), nullptr);
}

}  // namespace
}  // namespace tavix::models
