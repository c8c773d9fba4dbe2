// Conversions between the directory records and the API records that show
// them. Answers never carry a stored secret: the bind password, the client
// secret and the SCIM token are left empty here, and the operations that
// answer decide any masked form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "data/apitypes/directory.h"
#include "data/apitypes/idp.h"
#include "data/directory/settings.h"
#include "data/directory/users.h"
#include "data/po/idp_po.h"

namespace tavix::model {

// No settings give no record.
std::optional<models::GetLdapBaseConfigResp> ToLdapBaseConfigResp(
    const std::optional<LdapBaseConfig>& base);

// The mapping as the API form shows it; the disable and unique-identifier
// attributes come from the schema's user attributes "status" and "id".
models::LdapIntegrationConfig ToLdapIntegrationConfig(const LdapIntegrationConfig& mapping);

// The stored identity provider as its API detail, without the SCIM token; the
// end points, certificate expiry and portal and tenant addresses are left for
// the identity-provider service to fill.
models::IdpDetail NewIdpDetailFromModel(const po::IdpPO& row);

// The search bases of a mapping change must parse as DNs (see
// ValidateSearchBases).
Status ValidateUpdateAttrMappingAttributes(const models::LdapIntegrationConfig& form);

// The units as the administrator's tree: names derived from the DNs and
// parents linked by their normalised DN (not for Microsoft Entra, whose units
// are named by their DN), sorted stably by name in byte order (empty names
// first).
std::vector<models::AdOu> ToAdOuItems(const std::vector<AdOu>& ous,
                                      const std::vector<std::string>& connected_ids, bool is_entra);

}  // namespace tavix::model
