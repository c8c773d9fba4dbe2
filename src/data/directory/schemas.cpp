// The field tables of this folder's records, built once here.

#include "data/directory/attribute_schema.h"
#include "data/directory/deploy.h"
#include "data/directory/forms.h"
#include "data/directory/registration.h"
#include "data/directory/settings.h"
#include "data/directory/users.h"

namespace tavix::model {

// Pairs records that declare their JSON fields in the folder's headers with one schema line each,
// in a single source file. Keys and field order are set in those headers, so renaming a key there
// needs no edit here.
TAVIX_API_SCHEMA(FieldAttribute);
TAVIX_API_SCHEMA(ObjectSchema);
TAVIX_API_SCHEMA(SchemaMetadata);
TAVIX_API_SCHEMA(ImportSchemeDefinition);
TAVIX_API_SCHEMA(LdapDeployImport);
TAVIX_API_SCHEMA(LdapDeployRule);
TAVIX_API_SCHEMA(LdapDeployConfig);
TAVIX_API_SCHEMA(UpdateLdapIntegrationConfig);
TAVIX_API_SCHEMA(CheckIntegrationConfig);
TAVIX_API_SCHEMA(CheckIntegrationConfigResp);
TAVIX_API_SCHEMA(OauthCertificate);
TAVIX_API_SCHEMA(CloudDirectoryBaseConfig);
TAVIX_API_SCHEMA(AddIdpParams);
TAVIX_API_SCHEMA(EntraIDConfig);
TAVIX_API_SCHEMA(ClientCert);
TAVIX_API_SCHEMA(RegistrationParams);
TAVIX_API_SCHEMA(RegistrationResult);
TAVIX_API_SCHEMA(LdapBaseConfig);
// Value() encodes this record alone and LdapIntegrationConfig nests it, so a changed key affects
// both forms.
TAVIX_API_SCHEMA(UserDisableValue);
TAVIX_API_SCHEMA(LdapIntegrationConfig);
TAVIX_API_SCHEMA(FieldValue);
TAVIX_API_SCHEMA(EntraUser);

}  // namespace tavix::model
