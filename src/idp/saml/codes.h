// The coded errors of SAML sign-on.
#pragma once

#include <string_view>

namespace tavix::idp::saml {

inline constexpr std::string_view kCodeInvalidCert = "CODE_DIRECTORY_IDP_SAML_INVALID_CERT";
inline constexpr std::string_view kCodeResponseExpired = "CODE_DIRECTORY_IDP_SAML_RESPONSE_EXPIRED";
inline constexpr std::string_view kCodeFailedToParseAssertion =
    "CODE_DIRECTORY_IDP_FAILED_TO_PARSE_SAML_ASSERTION";
inline constexpr std::string_view kCodeInvalidNameIDMatchAgainst =
    "CODE_DIRECTORY_IDP_INVALID_NAME_ID_MATCH_AGAINST";
inline constexpr std::string_view kCodeEmailAttributeNotSet =
    "CODE_DIRECTORY_IDP_EMAIL_ATTRIBUTE_NOT_SET";

}  // namespace tavix::idp::saml
