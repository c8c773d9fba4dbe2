// SAML sign-on: the sign-on addresses (with the configuration test's
// one-time nonce) and the assertion consumer, which checks the posted
// response, matches and if need be activates the user's account and sends the
// browser to the login portal.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "data/apitypes/schema.h"
#include "data/directory/conversions.h"
#include "frame/cfgs/config_keys.h"
#include "frame/cfgs/local_configs_json.h"
#include "idp/saml/response_parser.h"
#include "idp/service/idp_service_impl.h"
#include "idp/service/sp_info.h"
#include "lib/errors/errs.h"
#include "lib/saml/authn_request.h"
#include "lib/saml/metadata.h"
#include "lib/strings/hex.h"
#include "lib/strings/percent.h"
#include "lib/utils/random.h"
#include "lib/utils/text.h"

namespace tavix::idp {
namespace {

// SsoURL answers this code in two cases: when there is no row, and when the stored metadata does
// not parse or names no single sign-on service. The assertion consumer reports a missing row as
// kCodeNotFound instead.
constexpr std::string_view kCodeNotConfig = "CODE_DIRECTORY_IDP_NOT_CONFIG";
constexpr std::string_view kCodeDisabled = "CODE_DIRECTORY_IDP_DISABLED";
constexpr std::string_view kCodeNotFound = "CODE_DIRECTORY_IDP_NOT_FOUND";
constexpr std::string_view kCodeInvalidIssuer = "CODE_DIRECTORY_IDP_INVALID_ISSUER_ID";
constexpr std::string_view kCodeInvalidResponse = "CODE_DIRECTORY_IDP_SAML_INVALID_RESPONSE";
constexpr std::string_view kCodeNoMatch = "CODE_DIRECTORY_IDP_IF_NO_MATCHES_FOUND_REDIRECT";

constexpr auto kTestNonceLife = std::chrono::seconds(600);

// The detail of a row with the service-provider addresses applied.
models::IdpDetail DetailOf(const props::AppProps& props, const po::IdpPO& row) {
  models::IdpDetail detail = model::NewIdpDetailFromModel(row);
  // SsoURL and SingleSignOnBySaml both get their detail here, so the ACS address and entity id put
  // into a request are derived the same way as those the response is later checked against.
  SetSpInfo(props, row.Domain.String(), row.UniqueID, detail);
  return detail;
}

}  // namespace

std::string IdpServiceImpl::GenerateTestNonce() {
  uint8_t bytes[16];
  // An empty string signals failure. SsoURL must test for it, because an empty relay state would
  // make the test come back as an ordinary sign-on.
  if (!utils::FillSecureRandom(bytes)) return "";
  std::string nonce = strings::LowerHex(std::span<const uint8_t>(bytes));
  const clock::SteadyTime now = d_.clock->Steady();
  std::lock_guard lock(test_nonces_mu_);
  test_nonces_[nonce] = now + kTestNonceLife;
  // Expired entries are dropped only when a new nonce is made, which keeps abandoned tests from
  // piling up. The nonce just added expires 600 s from now, so the sweep cannot remove it.
  std::erase_if(test_nonces_, [&](const auto& e) { return e.second < now; });
  return nonce;
}

bool IdpServiceImpl::ConsumeTestNonce(std::string_view relay_state) {
  if (relay_state.empty()) return false;
  const clock::SteadyTime now = d_.clock->Steady();
  std::lock_guard lock(test_nonces_mu_);
  auto it = test_nonces_.find(std::string(relay_state));
  if (it == test_nonces_.end()) return false;
  // The expiry instant itself is already too late: a nonce made at second 100 is good up to, but
  // not including, second 700. The entry is erased whether or not it is still valid, so a second
  // use finds nothing.
  const bool valid = now < it->second;
  test_nonces_.erase(it);
  return valid;
}

Result<std::string> IdpServiceImpl::SsoURL(const Context& ctx, bool test) {
  auto found = d_.idp_dao->GetLast(ctx);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(errs::NewErrorByMsg(kCodeNotConfig, "idp config is not config"));
  const po::IdpPO& row = **found;
  if (row.Status != po::kIdpActive) {
    return Fail(errs::NewErrorByMsg(kCodeDisabled, "idp config is disabled"));
  }
  models::IdpDetail detail = DetailOf(*d_.props, row);
  auto md = ::tavix::saml::EntityDescriptor::UnmarshalXML(row.Metadata.String());
  if (!md || md->IDPSSODescriptors.empty() ||
      md->IDPSSODescriptors.front().SingleSignOnServices.empty()) {
    return Fail(errs::NewErrorByMsg(kCodeNotConfig, "idp config is not config"));
  }
  // The request goes to the first sign-on service of the first IdP descriptor; the check above
  // guarantees that both exist. Further services in the metadata are not considered.
  auto request = ::tavix::saml::NewAuthnRequest(
      *d_.clock, md->IDPSSODescriptors.front().SingleSignOnServices.front().Location,
      detail.AcsEndpoint, detail.EntityID, std::string(::tavix::saml::kNameIDFormatEmail));
  if (!request) return Fail(request.error());
  std::string relay_state;
  // The nonce is made only once the request has been built, so an earlier failure leaves no unused
  // entry in the map. An ordinary sign-on carries an empty relay state.
  if (test) {
    relay_state = GenerateTestNonce();
    if (relay_state.empty()) return Fail("new nonce failed: the random source failed");
  }
  auto url = ::tavix::saml::RedirectURL(*request, relay_state);
  if (!url) return Fail(url.error());
  // For this kind the whole sign-on URL, with its own query, becomes the value of one "continue"
  // parameter. It has to be escaped, or its "&" and "=" would be read as part of the chooser's
  // query.
  if (row.SystemKey == "google") {
    std::string chooser = d_.props->GetString(kPropGoogleAccountChooser);
    if (chooser.empty()) chooser = std::string(kDefaultGoogleAccountChooser);
    // Query-escaped as a form value: a space becomes "+" (the encoder writes
    // "+" itself as "%2B").
    std::string escaped = strings::PercentEncode(*url);
    for (size_t at = escaped.find("%20"); at != std::string::npos; at = escaped.find("%20", at)) {
      escaped.replace(at, 3, "+");
    }
    return chooser + "?continue=" + escaped;
  }
  return std::move(*url);
}

Result<std::string> IdpServiceImpl::GetIdpSsoURL(const Context& ctx) { return SsoURL(ctx, false); }

Result<std::string> IdpServiceImpl::GetIdpSsoTestURL(const Context& ctx) {
  return SsoURL(ctx, true);
}

Result<std::string> IdpServiceImpl::SamlSignOn(const Context& ctx,
                                               const model::SAMLResponse& form) {
  // The relay state alone decides whether this is a test. The nonce is spent before the response
  // is looked at, so a failed test needs a new address from GetIdpSsoTestURL.
  const bool test = ConsumeTestNonce(form.RelayState);
  std::optional<models::IdpDetail> detail;
  auto user_id = SingleSignOnBySaml(ctx, form.Response, test, detail);
  if (!user_id) {
    log_->Warnf("SamlSignOn singleSignOnBySaml error: {}", user_id.error());
    // Without a detail the login portal's address is unknown (no row, a disabled one or a failed
    // read), so the error goes back to the caller. Every later failure becomes a redirect carrying
    // the error code, for a test too.
    if (!detail) return Fail(user_id.error());
    return fmt::format("{}?err_code={}", detail->LoginPortalURL,
                       errs::GetCodeErr(user_id.error()).GetErrorCode());
  }
  if (test) {
    Proxy().UpdateSsoTestSuccess(ctx);
    return std::string();
  }
  auto link = Proxy().GetSsoLoginLink(*user_id, *detail);
  if (!link) {
    log_->Warnf("SamlSignOn GetSsoLoginLink error: {}", link.error());
    return fmt::format("{}?err_code={}", detail->LoginPortalURL,
                       errs::GetCodeErr(link.error()).GetErrorCode());
  }
  // An ordinary sign-on also counts as proof that the configuration works, but only after the
  // login link has been obtained.
  Proxy().UpdateSsoTestSuccess(ctx);
  return fmt::format("{}?url={}", detail->LoginPortalURL, *link);
}

Result<std::string> IdpServiceImpl::SingleSignOnBySaml(const Context& ctx,
                                                       const std::string& saml_response, bool test,
                                                       std::optional<models::IdpDetail>& detail) {
  auto found = d_.idp_dao->GetLast(ctx);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(errs::NewErrorByMsg(kCodeNotFound, "idp not found"));
  const po::IdpPO& row = **found;
  if (row.Status != po::kIdpActive) {
    return Fail(errs::NewErrorByMsg(kCodeDisabled, "idp config is disabled"));
  }
  // Set before the response is parsed, so that SamlSignOn can send the browser to the portal for
  // any failure from here on.
  detail = DetailOf(*d_.props, row);

  auto parser = saml::NewResponseParser(saml_response, log_, replay_store_, d_.clock);
  auto issuer = parser.GetIssuer();
  if (!issuer) return Fail(issuer.error());
  if (*issuer != row.IssuerID) {
    return Fail(errs::NewErrorByMsg(kCodeInvalidIssuer, "invalid issuer id"));
  }
  parser.SetAcsURL(detail->AcsEndpoint);
  parser.SetSpEntityID(detail->EntityID);
  auto identity = parser.ParseIdentity(row.Metadata.String());
  if (!identity) return Fail(identity.error());
  // Runs after ParseIdentity, so a response rejected there never reaches the replay check. The
  // error is recoded to give the portal a specific code, while its text is kept.
  if (auto s = parser.CheckReplay(); !s) {
    return Fail(errs::NewErrorByMsg(kCodeInvalidResponse, s.error().Text()));
  }
  if (log_->Enabled(log::Level::kDebug)) {
    log_->Debugf("sso-get sso identity ssoIdentity {}", identity->ToJson());
  }
  if (auto s = identity->CheckNameID(); !s) return Fail(s.error());
  // A test ends before the account lookup: it needs no matching user and activates nobody.
  if (test) return std::string();
  return CreateSSOAccountIfNecessary(ctx, row, *identity);
}

Result<std::string> IdpServiceImpl::CreateSSOAccountIfNecessary(
    const Context&, const po::IdpPO& row, const saml::SAMLIdentity& identity) {
  bool found = false;
  model::User user;
  // Creates no account; it only finds an existing one. "email" and "username" both lead to the
  // same e-mail lookup of the NameID, and other items are skipped. A list with neither, such as
  // "phone", ends in kCodeNoMatch.
  for (std::string_view item : utils::SplitAll(row.NameIDMatchAgainst, ",")) {
    if (item != "email" && item != "username") continue;
    auto looked = UserByEmail(identity.NameID);
    if (!looked) return Fail(looked.error());
    found = looked->has_value();
    if (found) user = std::move(**looked);
  }
  if (log_->Enabled(log::Level::kDebug)) {
    log_->Debugf("sso account check exists: {}, identity: {}, user: {}", found, identity.ToJson(),
                 found ? models::EncodeJSON(user).value_or("{}") : "null");
  }
  if (!found) return Fail(errs::NewErrorByMsg(kCodeNoMatch, ""));
  if (auto s = ActivateIfNeeded(user); !s) return Fail(s.error());
  return user.UserId;
}

gateway::Maybe<model::User> IdpServiceImpl::UserByEmail(std::string_view email) {
  const std::string given(utils::TrimSpace(email));
  auto found = Proxy().GetByUserEmail(given);
  // A failed lookup is returned as it is, so the second lookup runs only after a clean miss and
  // cannot hide an error.
  if (!found || *found) return found;
  const std::string key = utils::EmailKey(given);
  if (key == given) return found;
  return Proxy().GetByUserEmail(key);
}

Status IdpServiceImpl::ActivateIfNeeded(const model::User& user) {
  // Users in any other status pass through without a call to the user platform.
  if (user.Status != "PENDING" && user.Status != "DEACTIVATED") return Ok();
  model::ProfileMasterInfo pm;
  (void)cfgs::GetJson(*d_.cfg, cfgs::kIdpPmInfo, pm);
  model::ProfileMasterUpdateUsersLifecycleParams params;
  if (pm.Info) {
    params.PmID = pm.Info->ID;
    params.PmName = pm.Info->Name;
  }
  params.UserIDs = std::vector<std::string>{user.UserId};
  params.Operation = "activate";
  auto result = Proxy().ProfileMasterUpdateUsersLifecycle(params);
  if (!result) return Fail(result.error());
  // The call can succeed as a whole and still list failures per user. Only one user was sent, so
  // the first entry is the one that matters.
  if (*result && (*result)->Failures && !(*result)->Failures->empty()) {
    return Fail((*result)->Failures->front().ErrorMsg);
  }
  return Ok();
}

}  // namespace tavix::idp
