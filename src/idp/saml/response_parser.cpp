#include "idp/saml/response_parser.h"

#include <nlohmann/json.hpp>

#include "frame/helper/checks.h"
#include "frame/helper/convert.h"
#include "idp/saml/codes.h"
#include "idp/saml/signing_certificates.h"
#include "lib/errors/errs.h"

namespace tavix::idp::saml {
namespace {

namespace lib = ::tavix::saml;

enum class Field { kNone, kEmail, kFirstName, kLastName };

Field FieldOf(std::string_view attribute_name) {
  static constexpr std::pair<std::string_view, Field> kTable[] = {
      {"Email", Field::kEmail},
      {"email", Field::kEmail},
      {"eduPersonPrincipalName", Field::kEmail},
      {"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress", Field::kEmail},
      {"givenName", Field::kFirstName},
      {"First_name", Field::kFirstName},
      {"first_name", Field::kFirstName},
      {"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/givenname", Field::kFirstName},
      {"sn", Field::kLastName},
      {"Last_name", Field::kLastName},
      {"last_name", Field::kLastName},
      {"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/surname", Field::kLastName},
  };
  for (const auto& [name, field] : kTable) {
    if (name == attribute_name) return field;
  }
  return Field::kNone;
}

std::string DumpJson(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The log form of the decoded response: its header, issuer, status and the
// subject of its assertion.
std::string ResponseJson(const lib::Response& r) {
  nlohmann::ordered_json j = {{"ID", r.ID},
                              {"InResponseTo", r.InResponseTo},
                              {"Version", r.Version},
                              {"IssueInstant", lib::RelaxedTime{r.IssueInstant}.String()},
                              {"Destination", r.Destination},
                              {"Issuer", r.Issuer ? r.Issuer->Value : ""},
                              {"Status", r.Status.StatusCode.Value}};
  if (r.Assertion) {
    const auto& a = *r.Assertion;
    j["Assertion"] = {{"ID", a.ID},
                      {"Issuer", a.Issuer.Value},
                      {"NameID", a.Subject && a.Subject->NameID ? a.Subject->NameID->Value : ""}};
  }
  return DumpJson(j);
}

std::string AssertionInfoJson(const lib::AssertionInfo& info) {
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  for (const auto& [name, attr] : info.Values) {
    values[name] = {
        {"Name", attr.Name}, {"FriendlyName", attr.FriendlyName}, {"Values", attr.Values}};
  }
  nlohmann::ordered_json assertions = nlohmann::ordered_json::array();
  for (const auto& a : info.Assertions) {
    assertions.push_back({{"ID", a.ID}, {"NotOnOrAfter", a.ConditionsNotOnOrAfter.value_or("")}});
  }
  return DumpJson({{"NameID", info.NameID},
                   {"Values", values},
                   {"WarningInfo",
                    {{"InvalidTime", info.Warnings.InvalidTime},
                     {"NotInAudience", info.Warnings.NotInAudience}}},
                   {"Assertions", assertions}});
}

}  // namespace

ResponseParser::ResponseParser(std::string saml_response, log::LoggerPtr logger,
                               ReplayStore& replay_store, clock::ClockPtr clock)
    : saml_response_(std::move(saml_response)),
      logger_(std::move(logger)),
      replay_store_(replay_store),
      clock_(clock::OrSystem(std::move(clock))) {}

ResponseParser NewResponseParser(std::string saml_response, log::LoggerPtr logger,
                                 ReplayStore& replay_store, clock::ClockPtr clock) {
  return ResponseParser(std::move(saml_response), std::move(logger), replay_store,
                        std::move(clock));
}

Result<lib::Response> ResponseParser::ParseResponse() {
  if (response_) return *response_;
  auto bytes = lib::DecodePostedResponse(saml_response_);
  if (!bytes) return Fail(bytes.error());
  auto response = lib::Response::UnmarshalXML(*bytes);
  if (!response) return Fail(response.error());
  response_ = std::move(*response);
  return *response_;
}

Result<std::string> ResponseParser::GetIssuer() {
  auto response = ParseResponse();
  if (!response) return Fail(response.error());
  if (logger_->Enabled(log::Level::kDebug)) {
    logger_->Debugf("sso-get issuer resp {}", ResponseJson(*response));
  }
  // A Response without its own Issuer answers the empty issuer, which no
  // configuration accepts.
  return response->Issuer ? response->Issuer->Value : std::string();
}

Result<lib::AssertionInfo> ResponseParser::ParseAssertion(const lib::EntityDescriptor& metadata) {
  if (assertion_info_) return *assertion_info_;
  if (metadata.IDPSSODescriptors.empty()) {
    return Fail("metadata has no identity provider descriptor");
  }
  const lib::IDPSSODescriptor& descriptor = metadata.IDPSSODescriptors.front();
  if (descriptor.SingleSignOnServices.empty()) return Fail("no single sign on service found");
  auto certificates = ReadSigningCertificates(descriptor);
  if (!certificates) return Fail(certificates.error());

  lib::ServiceProviderSettings settings;
  settings.IdentityProviderSSOURL = descriptor.SingleSignOnServices.front().Location;
  settings.IdentityProviderIssuer = metadata.EntityID;
  settings.AssertionConsumerServiceURL = acs_url_;
  settings.AudienceURI = sp_entity_id_;
  settings.TrustedCertificates = std::move(*certificates);
  settings.Clock = clock_;
  auto info = lib::RetrieveAssertionInfo(settings, saml_response_);
  if (!info) {
    logger_->Warnf("parse saml assertion failed err: {}", info.error());
    return Fail(info.error());
  }
  if (info->Warnings.InvalidTime) {
    return Fail(errs::NewError(kCodeResponseExpired, Error::New("saml response expired")));
  }
  if (info->Warnings.NotInAudience) {
    return Failf("saml response is not meant for the audience {:?}", sp_entity_id_);
  }
  assertion_info_ = std::move(*info);
  return *assertion_info_;
}

Result<SAMLIdentity> ResponseParser::ParseIdentity(std::string_view metadata_xml) {
  auto metadata = lib::EntityDescriptor::UnmarshalXML(metadata_xml);
  if (!metadata) return Fail(errs::NewErrorByMsg(kCodeFailedToParseAssertion, ""));
  auto info = ParseAssertion(*metadata);
  if (!info) return Fail(errs::NewErrorByMsg(kCodeFailedToParseAssertion, info.error().Text()));
  if (logger_->Enabled(log::Level::kDebug)) {
    logger_->Debugf("sso user info assertion {}", AssertionInfoJson(*info));
  }
  if (!helper::EmailCheck(info->NameID)) {
    return Fail(errs::NewErrorByMsg(kCodeInvalidNameIDMatchAgainst, ""));
  }
  SAMLIdentity identity;
  identity.NameID = info->NameID;
  for (const auto& [name, attr] : info->Values) {
    if (attr.Values.empty()) continue;
    const std::string& value = attr.Values.front();
    switch (FieldOf(name)) {
      case Field::kEmail:
        identity.Email = value;
        break;
      case Field::kFirstName:
        identity.FirstName = value;
        break;
      case Field::kLastName:
        identity.LastName = value;
        break;
      case Field::kNone:
        break;
    }
  }
  if (identity.Email.empty()) identity.Email = identity.NameID;
  if (!helper::EmailCheck(identity.Email)) {
    return Fail(errs::NewErrorByMsg(kCodeInvalidNameIDMatchAgainst, ""));
  }
  if (identity.FirstName.empty() && identity.LastName.empty()) {
    std::tie(identity.FirstName, identity.LastName) =
        helper::GetFirstAndLastNameFromEmail(identity.Email);
  }
  return identity;
}

Status ResponseParser::CheckReplay() {
  if (!assertion_info_) return Fail("CheckReplay called before ParseIdentity");
  return replay_store_.CheckAndRecord(*assertion_info_);
}

}  // namespace tavix::idp::saml
