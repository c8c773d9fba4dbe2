// The members of the operation groups that the API description does not
// give: the answer of the integration check, named after an operation the
// description does not hold, the SCIM answers with a status other than 200,
// the support dump's text answers and the inline bodies of two groups. The
// rest of each group is generated (operation_records.gen.h).
#pragma once

#include "api/inline_bodies.h"
#include "api/operation_records.gen.h"
#include "api/responders.h"

namespace tavix::api::ldap {

using ::tavix::api::UpdateLdapAttributeMappingConfigBody;

// The answer of CheckLdapIntegrationConfig.
using CheckLdapAttributeMappingConfigOKBody =
    models::DataBody<models::StandardAPIResponse,
                     models::Ref<models::CheckLdapAttributeMappingConfigResp>>;
using CheckLdapAttributeMappingConfigOK =
    OKResponder<CheckLdapAttributeMappingConfigOKBody, 200, PayloadForm::kEnvelope>;

}  // namespace tavix::api::ldap

namespace tavix::api::scim {

using CreateCreated = OKResponder<models::ResourceResponse, 201, PayloadForm::kRecord>;
using DeleteNoContent = NoContentResponder;

}  // namespace tavix::api::scim

namespace tavix::api::zorvo {

using ::tavix::api::SupportDumpBody;

using SupportDumpOK = TextResponder<200>;
using SupportDumpBadRequest = TextResponder<400>;
using SupportDumpInternalServerError = TextResponder<500>;

}  // namespace tavix::api::zorvo
