// The field tables of this folder's records, built once here.

#include "data/apitypes/directory.h"
#include "data/apitypes/envelopes.h"
#include "data/apitypes/idp.h"
#include "data/apitypes/import.h"
#include "data/apitypes/scim.h"
#include "data/apitypes/system.h"

namespace tavix::models {

// Gives each listed record type its field table, with one macro line for each type. In scim.h and
// system.h a type states its fields through TAVIX_API_RECORD or TAVIX_API_WITH_ATTRIBUTES, which
// pair a member with its JSON name and, where needed, with kRequired or a list of allowed values.
// Each type declared that way there has its line here. ResourceAttributes has none, because it is
// a free map with its own encoder and decoder in scim.cpp.
TAVIX_API_SCHEMA(LdapBaseConfig);
TAVIX_API_SCHEMA(LdapSetupReq);
TAVIX_API_SCHEMA(GetLdapBaseConfigResp);
TAVIX_API_SCHEMA(GetLdapImportConfigResp);
TAVIX_API_SCHEMA(LdapIntegrationConfig);
TAVIX_API_SCHEMA(LdapUser);
TAVIX_API_SCHEMA(CheckLdapAttributeMappingConfigResp);
TAVIX_API_SCHEMA(LdapAttributeSchema);
TAVIX_API_SCHEMA(LdapAttributeMappingConfig);
TAVIX_API_SCHEMA(UpdateLdapAttributeSchemaItem);
TAVIX_API_SCHEMA(LdapImportRule);
TAVIX_API_SCHEMA(ThirdPartGroup);
TAVIX_API_SCHEMA(QrvGroup);
TAVIX_API_SCHEMA(ListLdapImportRulesResp);
TAVIX_API_SCHEMA(SaveLdapImportScopeBody);
TAVIX_API_SCHEMA(ImportScopeResp);
TAVIX_API_SCHEMA(AdOu);
TAVIX_API_SCHEMA(ListOuRes);
TAVIX_API_SCHEMA(SaveAdConnectOuBody);
TAVIX_API_SCHEMA(LdapGroupInfo);
TAVIX_API_SCHEMA(LdapUserInfo);
TAVIX_API_SCHEMA(LdapDelegateReq);
TAVIX_API_SCHEMA(LdapDelegateLoginResp);
TAVIX_API_SCHEMA(CloudDirectoryBaseConfig);
TAVIX_API_SCHEMA(StandardAPIResponse);
TAVIX_API_SCHEMA(StandardPageAPIResponse);
TAVIX_API_SCHEMA(ActuatorHealthDirectory);
TAVIX_API_SCHEMA(ActuatorHealth);
TAVIX_API_SCHEMA(IDPConfig);
TAVIX_API_SCHEMA(GetIDPsResp);
TAVIX_API_SCHEMA(IDPConfigCheck);
TAVIX_API_SCHEMA(IdpDetail);
TAVIX_API_SCHEMA(IdpInitData);
TAVIX_API_SCHEMA(SAMLSsoURL);
TAVIX_API_SCHEMA(ProvisionSettings);
TAVIX_API_SCHEMA(FetchParams);
TAVIX_API_SCHEMA(BindImportUser);
TAVIX_API_SCHEMA(ConfirmParams);
TAVIX_API_SCHEMA(ImportTaskMeta);
TAVIX_API_SCHEMA(ImportResult);
TAVIX_API_SCHEMA(ImportResultUser);
TAVIX_API_SCHEMA(ImportSearchParams);
TAVIX_API_SCHEMA(ImportUserPageItem);
TAVIX_API_SCHEMA(ImportLogsParams);
TAVIX_API_SCHEMA(ImportLogPageItem);
TAVIX_API_SCHEMA(ImportRecordsParams);
TAVIX_API_SCHEMA(ImportRecordPageItem);
TAVIX_API_SCHEMA(ImportUndoIgnoreParams);
TAVIX_API_SCHEMA(Safeguard);
TAVIX_API_SCHEMA(ProfileMasterInfo);
// From here to SearchRequest the lines keep the declaration order of scim.h, so the two lists can
// be compared side by side when a record is added.
TAVIX_API_SCHEMA(Meta);
// This record and Patch also carry a ResourceAttributes map. Their field lists name the fixed
// members alone, here externalId, id, meta and schemas.
TAVIX_API_SCHEMA(ResourceResponse);
TAVIX_API_SCHEMA(PatchOperation);
TAVIX_API_SCHEMA(Patch);
TAVIX_API_SCHEMA(SearchResponse);
TAVIX_API_SCHEMA(AuthenticationScheme);
TAVIX_API_SCHEMA(AuthenticationSchemes);
TAVIX_API_SCHEMA(Supported);
TAVIX_API_SCHEMA(BulkSupported);
TAVIX_API_SCHEMA(FilterSupported);
TAVIX_API_SCHEMA(ServiceProviderConfig);
TAVIX_API_SCHEMA(ScimUser);
TAVIX_API_SCHEMA(ScimGroup);
TAVIX_API_SCHEMA(Address);
TAVIX_API_SCHEMA(Email);
TAVIX_API_SCHEMA(EnterpriseUser);
TAVIX_API_SCHEMA(ErrorResponse);
TAVIX_API_SCHEMA(Name);
TAVIX_API_SCHEMA(PhoneNumber);
TAVIX_API_SCHEMA(Photo);
TAVIX_API_SCHEMA(ScimSettings);
TAVIX_API_SCHEMA(SearchRequest);
// The remaining lines follow system.h in order. Of its records, this is the one with a required
// field, dir.
TAVIX_API_SCHEMA(SystemBackupReq);
TAVIX_API_SCHEMA(SystemBackupResp);
TAVIX_API_SCHEMA(SystemRestoreReq);
TAVIX_API_SCHEMA(InitDirectoryParams);
TAVIX_API_SCHEMA(SystemStatus);
TAVIX_API_SCHEMA(SystemMetrics);

}  // namespace tavix::models
