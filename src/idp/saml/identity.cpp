#include "idp/saml/identity.h"

#include <nlohmann/json.hpp>

#include "idp/saml/codes.h"
#include "lib/errors/errs.h"
#include "lib/utils/text.h"

namespace tavix::idp::saml {

Status SAMLIdentity::CheckNameID() {
  NameID = std::string(utils::TrimSpace(NameID));
  if (NameID.empty()) return Fail(errs::NewErrorByMsg(kCodeEmailAttributeNotSet, ""));
  return Ok();
}

std::string SAMLIdentity::ToJson() const {
  nlohmann::ordered_json j = {{"name_id", NameID},
                              {"email", Email},
                              {"first_name", FirstName},
                              {"last_name", LastName},
                              {"company_id", CompanyID}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavix::idp::saml
