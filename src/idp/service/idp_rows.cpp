/*
 * Builds identity-provider rows in memory and leaves storing them to the caller. Both writers
 * start from BaseRow for the shared columns and then add their own id, token and domain;
 * SystemKeyOfKind turns a directory kind into the key that BaseRow needs. New ids and tokens come
 * from NewId, whose failure ends the writer without a row.
 */
#include "idp/service/idp_rows.h"

#include "lib/utils/random.h"

namespace tavix::idp {
namespace {

constexpr std::string_view kGoogle = "google";

// A new random id from the operating system's cryptographic source.
Result<std::string> NewId() {
  std::string id = utils::NewUUID();
  if (id.empty()) return Fail("new id failed: the random source failed");
  return id;
}

// The columns both writers fill the same way.
po::IdpPO BaseRow(std::string system_key) {
  po::IdpPO row;
  row.Status = po::kIdpActive;
  // The comparison has to come before the move on the next line, which leaves system_key
  // unspecified. The key "google" gives 2; "office365" and an empty key give 1.
  row.ProvisionType = system_key == kGoogle ? 2 : 1;
  row.SystemKey = std::move(system_key);
  row.Protocol = "SAML 2.0";
  row.NameIDMatchAgainst = "email";
  row.IfNoMatchesFound = "redirect_to_signin_page";
  row.EntityID = "/saml/default";
  row.LastSyncTime = 0;
  return row;
}

}  // namespace

std::string SystemKeyOfKind(std::string_view kind) {
  if (kind == "entra-id") return "office365";
  if (kind == "google-ldap") return std::string(kGoogle);
  return "";
}

Result<po::IdpPO> NewCompanyIdpPO(model::AddIdpParams& form, const CompanyIdpParts& parts) {
  po::IdpPO row = BaseRow(form.SystemKey);
  if (form.UniqueID.empty()) {
    auto id = NewId();
    if (!id) return Fail(id.error());
    row.UniqueID = std::move(*id);
  } else {
    row.UniqueID = form.UniqueID;
  }
  // A "google" form without a token keeps it empty, and SetApiKey below is given that empty text.
  // A new token goes through the form so that the caller can read its plain value.
  if (form.ScimToken.empty() && form.SystemKey != kGoogle) {
    auto token = NewId();
    if (!token) return Fail(token.error());
    form.ScimToken = std::move(*token);
  }
  if (form.AutoAssignResource == 0) form.AutoAssignResource = 1;
  row.Name = form.Name;
  row.Domain = db::CipherText{form.Domain};
  row.SpCertificate = db::CipherText{parts.sp_certificate_pem};
  row.SpKey = db::CipherText{parts.sp_key_pem};
  row.IssuerID = parts.issuer_id;
  row.SsoURL = parts.sso_url;
  row.MetadataName = form.MetadataName;
  row.Metadata = db::CipherText{parts.metadata};
  row.ActorID = parts.actor_id;
  row.SetApiKey(form.ScimToken);
  row.AutoAssignResource = form.AutoAssignResource;
  return row;
}

Result<po::IdpPO> NewDefaultIdpPO(std::string_view kind, std::string domain) {
  // A kind that SystemKeyOfKind does not know is not refused: it gives an empty key and provision
  // type 1.
  po::IdpPO row = BaseRow(SystemKeyOfKind(kind));
  auto id = NewId();
  if (!id) return Fail(id.error());
  row.UniqueID = std::move(*id);
  // Unlike the form's writer, this one makes a token for "google" too.
  auto token = NewId();
  if (!token) return Fail(token.error());
  row.SetApiKey(*token);
  row.Domain = db::CipherText{std::move(domain)};
  row.AutoAssignResource = 1;
  return row;
}

}  // namespace tavix::idp
