// The two writers of a new identity-provider row: from the administrator's
// form, and the default row of a cloud directory kind.
#pragma once

#include <string>
#include <string_view>

#include "data/directory/forms.h"
#include "data/po/idp_po.h"
#include "lib/errors/error.h"

namespace tavix::idp {

// What the configuration step made or read for a form's row.
struct CompanyIdpParts {
  std::string actor_id;
  std::string sp_certificate_pem;
  std::string sp_key_pem;
  std::string issuer_id;  // the metadata's entityID
  std::string sso_url;    // the first single sign-on service's Location
  std::string metadata;   // the metadata XML
};

// The row of a form. A form without unique id gets a new one; a form without
// SCIM token (other than "google") gets a new one, written back into the form;
// an auto-assign value of 0 becomes 1 in the form too. Fails when no random id
// can be made.
Result<po::IdpPO> NewCompanyIdpPO(model::AddIdpParams& form, const CompanyIdpParts& parts);

// The default row of a cloud directory kind served at `domain`.
Result<po::IdpPO> NewDefaultIdpPO(std::string_view kind, std::string domain);

// "office365" for "entra-id", "google" for "google-ldap", empty otherwise.
std::string SystemKeyOfKind(std::string_view kind);

}  // namespace tavix::idp
