// The identity a checked SAML response signs on.
#pragma once

#include <string>

#include "lib/errors/error.h"

namespace tavix::idp::saml {

struct SAMLIdentity {
  std::string NameID;     // "name_id"
  std::string Email;      // "email"
  std::string FirstName;  // "first_name"
  std::string LastName;   // "last_name"
  std::string CompanyID;  // "company_id"

  // Trims white space around NameID and keeps the trimmed text; fails with
  // "CODE_DIRECTORY_IDP_EMAIL_ATTRIBUTE_NOT_SET" when nothing is left.
  Status CheckNameID();
  // The JSON object with the keys above, in that order.
  std::string ToJson() const;

  bool operator==(const SAMLIdentity&) const = default;
};

}  // namespace tavix::idp::saml
