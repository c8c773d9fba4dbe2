/*
 * Builds two constant tables that tie definition names of the API description to the C++ records,
 * enumerations and property keys behind them, and looks a single name up in both. Macros write the
 * rows for records and string enumerations, and the remaining rows are spelled out by hand. Each
 * table is built on the first call of its accessor and then stays in place, so the spans and entry
 * pointers handed out remain valid. The look-up goes through the same accessors, so no set-up call
 * has to come first.
 */
#include "data/apitypes/catalog.h"

#include "data/apitypes/directory.h"
#include "data/apitypes/envelopes.h"
#include "data/apitypes/idp.h"
#include "data/apitypes/import.h"
#include "data/apitypes/scim.h"
#include "data/apitypes/system.h"

namespace tavix::models {
namespace {

// The two names may differ: TAVIX_RECORD_AS("IdPConfig", IDPConfig) gives the definition
// "IdPConfig" and the type "IDPConfig". Only the address of what GetSchema() returns is kept, so
// it must refer to an object that outlives the table.
#define TAVIX_RECORD_AS(definition, Type)                           \
  ApiTypeInfo {                                                     \
    definition, #Type, ApiTypeKind::kRecord, &Type::GetSchema(), {} \
  }
#define TAVIX_RECORD(Type) TAVIX_RECORD_AS(#Type, Type)
// An enumeration has no field table, so its schema is null; check `kind` before following the
// pointer. `values` is a view of kAllowed, not a copy, so that array must live as long as the
// table.
#define TAVIX_ENUM(Type) \
  ApiTypeInfo { #Type, #Type, ApiTypeKind::kStringEnum, nullptr, Type::kAllowed }

// Staged user with its binding; the listings use ImportUserPageItem instead.
constexpr std::string_view kImportUserBindKeys[] = {"action",
                                                    "attribute",
                                                    "bind_worker_id",
                                                    "created_at",
                                                    "email",
                                                    "first_name",
                                                    "group_ids",
                                                    "id",
                                                    "last_name",
                                                    "match_status",
                                                    "match_worker",
                                                    "match_worker_id",
                                                    "status",
                                                    "third_party_id",
                                                    "type"};
// Same properties as SaveLdapImportScopeBody.
constexpr std::string_view kSaveAdImportScopeBodyKeys[] = {"group_ids", "is_all", "ou_ids",
                                                           "user_ids"};

}  // namespace

std::span<const ApiTypeInfo> ApiTypes() {
  // Rows stand in byte order of the definition, capitals before small letters: "AdOu" comes before
  // "Address", and "IdPConfigCheck" before "IdpDetail". Put a new row in its place, since callers
  // are promised the description's order. As a local static, the table is initialised once, even
  // with concurrent first calls, and GetSchema() does not run before then.
  static const ApiTypeInfo kTypes[] = {
      TAVIX_RECORD(ActuatorHealth),
      TAVIX_RECORD(AdOu),
      TAVIX_RECORD(Address),
      TAVIX_RECORD(AuthenticationScheme),
      TAVIX_RECORD(AuthenticationSchemes),
      TAVIX_RECORD(BindImportUser),
      TAVIX_RECORD(BulkSupported),
      TAVIX_RECORD(CheckLdapAttributeMappingConfigResp),
      TAVIX_RECORD(CloudDirectoryBaseConfig),
      TAVIX_RECORD(ConfirmParams),
      TAVIX_RECORD(Email),
      TAVIX_RECORD(EnterpriseUser),
      TAVIX_RECORD(ErrorResponse),
      TAVIX_RECORD(FetchParams),
      TAVIX_RECORD(FilterSupported),
      TAVIX_RECORD_AS("GetIdPsResp", GetIDPsResp),
      TAVIX_RECORD(GetLdapBaseConfigResp),
      TAVIX_RECORD(GetLdapImportConfigResp),
      TAVIX_RECORD_AS("IdPConfig", IDPConfig),
      TAVIX_RECORD_AS("IdPConfigCheck", IDPConfigCheck),
      TAVIX_RECORD(IdpDetail),
      TAVIX_RECORD(IdpInitData),
      TAVIX_RECORD(ImportLogPageItem),
      TAVIX_RECORD(ImportLogsParams),
      TAVIX_RECORD(ImportRecordPageItem),
      TAVIX_RECORD(ImportRecordsParams),
      TAVIX_RECORD(ImportResult),
      TAVIX_RECORD(ImportResultUser),
      TAVIX_RECORD(ImportScopeResp),
      TAVIX_RECORD(ImportSearchParams),
      TAVIX_RECORD(ImportTaskMeta),
      TAVIX_RECORD(ImportUndoIgnoreParams),
      {"ImportUserBind", "", ApiTypeKind::kNoRecord, nullptr, kImportUserBindKeys},
      TAVIX_RECORD(ImportUserPageItem),
      TAVIX_RECORD(InitDirectoryParams),
      TAVIX_RECORD(LdapAttributeMappingConfig),
      TAVIX_RECORD(LdapAttributeSchema),
      TAVIX_RECORD(LdapBaseConfig),
      TAVIX_RECORD(LdapDelegateLoginResp),
      TAVIX_RECORD(LdapDelegateReq),
      TAVIX_RECORD(LdapGroupInfo),
      TAVIX_ENUM(LdapImplStringType),
      TAVIX_RECORD(LdapImportRule),
      TAVIX_RECORD(LdapIntegrationConfig),
      TAVIX_RECORD(LdapSetupReq),
      TAVIX_ENUM(LdapStringType),
      TAVIX_RECORD(LdapUser),
      TAVIX_RECORD(LdapUserInfo),
      TAVIX_RECORD(ListLdapImportRulesResp),
      TAVIX_RECORD(ListOuRes),
      TAVIX_RECORD(Meta),
      TAVIX_RECORD(Name),
      TAVIX_RECORD(Patch),
      TAVIX_RECORD(PatchOperation),
      TAVIX_RECORD(PhoneNumber),
      TAVIX_RECORD(Photo),
      TAVIX_RECORD(ProfileMasterInfo),
      TAVIX_RECORD(ProvisionSettings),
      TAVIX_RECORD(QrvGroup),
      {"ResourceAttributes", "ResourceAttributes", ApiTypeKind::kAttributeMap, nullptr, {}},
      TAVIX_RECORD(ResourceResponse),
      TAVIX_RECORD_AS("SAMLSsoUrl", SAMLSsoURL),
      TAVIX_RECORD(Safeguard),
      TAVIX_RECORD(SaveAdConnectOuBody),
      {"SaveAdImportScopeBody", "", ApiTypeKind::kNoRecord, nullptr, kSaveAdImportScopeBodyKeys},
      TAVIX_RECORD(SaveLdapImportScopeBody),
      TAVIX_RECORD(ScimGroup),
      TAVIX_RECORD(ScimSettings),
      TAVIX_RECORD(ScimUser),
      TAVIX_RECORD(SearchRequest),
      TAVIX_RECORD(SearchResponse),
      TAVIX_RECORD(ServiceProviderConfig),
      TAVIX_RECORD_AS("StandardApiResponse", StandardAPIResponse),
      TAVIX_RECORD_AS("StandardPageApiResponse", StandardPageAPIResponse),
      TAVIX_RECORD(Supported),
      TAVIX_RECORD(SystemBackupReq),
      TAVIX_RECORD(SystemBackupResp),
      TAVIX_RECORD(SystemMetrics),
      TAVIX_RECORD(SystemRestoreReq),
      TAVIX_RECORD(SystemStatus),
      TAVIX_RECORD(ThirdPartGroup),
      TAVIX_RECORD(UpdateLdapAttributeSchemaItem),
  };
  return kTypes;
}

std::span<const ApiTypeInfo> InlineApiTypes() {
  // Do not repeat a definition from ApiTypes() here: FindApiType() searches that table first and
  // would never reach this row.
  static const ApiTypeInfo kTypes[] = {TAVIX_RECORD(ActuatorHealthDirectory)};
  return kTypes;
}

// Compares with the description's spelling, letter case included: "GetIdPsResp" is found, while
// the C++ name "GetIDPsResp" gives nullptr. The scan is linear and does not depend on the row
// order.
const ApiTypeInfo* FindApiType(std::string_view definition) {
  // The loop variable must stay a reference, because its address is returned; a copy would be gone
  // after the return.
  for (const auto& t : ApiTypes()) {
    if (t.definition == definition) return &t;
  }
  for (const auto& t : InlineApiTypes()) {
    if (t.definition == definition) return &t;
  }
  return nullptr;
}

}  // namespace tavix::models
