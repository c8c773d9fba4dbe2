// The identity-provider configuration: adding, changing and removing the
// single SAML identity provider, the default provider of a cloud directory
// and the console certificate bound to its domain.
#include <curl/curl.h>

#include "data/define/enums.h"
#include "frame/cfgs/config_keys.h"
#include "frame/helper/background.h"
#include "frame/metadata/request_context.h"
#include "idp/saml/metadata.h"
#include "idp/service/idp_rows.h"
#include "idp/service/idp_service_impl.h"
#include "idp/service/sp_info.h"
#include "importer/import_service.h"
#include "lib/cert/cert.h"
#include "lib/errors/errs.h"
#include "lib/saml/metadata.h"
#include "lib/strings/base64.h"
#include "lib/utils/random.h"
#include "lib/utils/text.h"

namespace tavix::idp {
namespace {

constexpr std::string_view kCodeInvalidMetadata = "CODE_DIRECTORY_IDP_SAML_INVALID_METADATA";
constexpr auto kUpdatedNoticeDelay = std::chrono::seconds(5);

// Text of white space alone counts as missing, so a form field holding "  " is treated like one
// that was not sent.
bool Blank(const std::optional<std::string>& s) { return !s || utils::TrimSpace(*s).empty(); }

// The bytes of the first PEM block, whatever its label.
Result<std::string> FirstPemBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return Fail("invalid cert file");
  size_t label_end = text.find(kDashes, begin + kBegin.size());
  if (label_end == std::string_view::npos) return Fail("invalid cert file");
  std::string_view label = text.substr(begin + kBegin.size(), label_end - begin - kBegin.size());
  size_t body = label_end + kDashes.size();
  // The closing line must carry the label of the opening one: a block begun as "CERTIFICATE" ends
  // only at "-----END CERTIFICATE-----", and any other END line before it becomes part of the
  // body.
  std::string end_line = "-----END " + std::string(label) + "-----";
  size_t end = text.find(end_line, body);
  if (end == std::string_view::npos) return Fail("invalid cert file");
  auto der =
      strings::Base64DecodeSkippingLineBreaks(utils::TrimSpace(text.substr(body, end - body)));
  if (!der) return Fail("invalid cert file");
  return std::move(*der);
}

// A URL as an address parser reads it; any scheme is accepted.
Status CheckURL(std::string_view text) {
  CURLU* u = curl_url();
  if (u == nullptr) return Fail("cannot parse addresses");
  // curl reads up to a terminating zero, which a string_view does not promise, hence the copy.
  std::string s(text);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // Released before the result is examined, so both returns below leave nothing allocated.
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Failf("parse \"{}\": {}", text, curl_url_strerror(rc));
  return Ok();
}

// The form as the debug line shows it: without its SCIM token.
std::string FormForLog(model::AddIdpParams form) {
  // The form is taken by value, so clearing the token does not touch the caller's copy, which is
  // still needed to build the row.
  form.ScimToken.clear();
  return models::EncodeJSON(form).value_or("{}");
}

}  // namespace

// Builds provider metadata from a bare certificate. IssuerID and SsoURL must hold values, as they
// are dereferenced without a check; ValidateSamlIdpInfo calls this only when neither is blank. The
// parsed certificate serves just as a validity check, and the DER bytes themselves go into the
// metadata.
Result<std::string> IdpServiceImpl::CertToMetadata(std::string_view document,
                                                   const model::AddIdpParams& form) {
  auto der = FirstPemBlock(document);
  if (!der) return Fail(der.error());
  auto cert = cert::ParseCertDer(*der);
  if (!cert) return Fail(cert.error());
  if (auto s = CheckURL(*form.IssuerID); !s) return Fail(s.error());
  if (auto s = CheckURL(*form.SsoURL); !s) return Fail(s.error());
  ::tavix::saml::IdentityProvider idp;
  idp.CertificateDer = std::move(*der);
  idp.MetadataURL = *form.IssuerID;
  idp.SsoURL = *form.SsoURL;
  idp.SignatureMethod = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
  return idp.Metadata(*d_.clock).StoredText();
}

Result<IdpServiceImpl::ValidatedMetadata> IdpServiceImpl::ValidateSamlIdpInfo(
    const model::AddIdpParams& form, std::string_view document) {
  ValidatedMetadata out;
  // With both addresses given, the document is read as a PEM certificate; otherwise it must be the
  // metadata XML itself. If only one address is given it is ignored, and the values come from the
  // XML.
  if (!Blank(form.IssuerID) && !Blank(form.SsoURL)) {
    auto xml = CertToMetadata(document, form);
    if (!xml) return Fail(xml.error());
    out.metadata = std::move(*xml);
  } else {
    out.metadata = std::string(document);
  }
  // Generated metadata is parsed as well, so both forms pass the same checks and the entity id and
  // sign-on address are always taken from the text that will be stored.
  auto md = saml::ParseMetadata(out.metadata);
  if (!md) return Fail(md.error());
  if (md->IDPSSODescriptor.SingleSignOnServices.empty()) {
    return Fail("no single sign on service found");
  }
  if (md->EntityID.empty()) return Fail("entity id is empty");
  out.entity_id = md->EntityID;
  // The emptiness check above is what makes front() valid here.
  out.sso_url = md->IDPSSODescriptor.SingleSignOnServices.front().Location;
  return out;
}

void IdpServiceImpl::NotifyIdpUpdatedLater(const Context& ctx) {
  // The request has ended by then: the task keeps the request's values but
  // not its cancellation, and holds what it uses itself.
  Context detached = ctx.WithoutCancel();
  helper::SafeBackgroundTask(
      log_, [manager = d_.strategy_manager, clock = d_.clock, detached = std::move(detached)] {
        // Strategy() is called after the wait, so the notice goes through whatever strategy the
        // manager returns at that time.
        clock->SleepFor(kUpdatedNoticeDelay);
        (void)manager->Strategy().SystemIdpUpdated(detached);
      });
}

// Records successes only, so it belongs after the last step that can still fail the operation, as
// in UpdateSamlIdp and DelSamlIdpLocked.
void IdpServiceImpl::PostManageEvent(const Context& ctx, std::string_view action) {
  d_.system_log->ToBuilder()
      .Tag(std::string(systemlog::kTagDirectory))
      .EventType(std::string(systemlog::kEventManage))
      .ActorUserByID(metadata::GetUserID(ctx))
      .Target(model::Entity{.Type = "idp", .DisplayName = "idp"})
      .Target(model::Entity{.Type = "action", .DisplayName = std::string(action)})
      .EventSuccess()
      .Post();
}

Result<std::string> IdpServiceImpl::AddSamlIdp(const Context& ctx, std::string_view actor_id,
                                               model::AddIdpParams params,
                                               std::string_view document) {
  // Done before the lock is taken: a bad document is refused without holding up other changes or
  // touching a row. The error code sets this case apart from the storage failures below.
  auto md = ValidateSamlIdpInfo(params, document);
  if (!md) return Fail(errs::NewError(kCodeInvalidMetadata, md.error()));
  log_->Infof("idp create");
  // The level is tested first so that the form is not copied and encoded when debug lines are off.
  if (log_->Enabled(log::Level::kDebug)) log_->Debugf("idp create form: {}", FormForLog(params));

  // Held to the end, so that reading the current provider, storing the new one and removing the
  // old one are not interleaved with UpdateSamlIdp, DelSamlIdp or InitIdpByType.
  std::lock_guard lock(config_mu_);
  auto current = d_.idp_dao->GetLast(ctx);
  if (!current) return Fail(current.error());

  auto sp = cert::CreateCRT(nullptr, nullptr, cert::GetCertInformation());
  if (!sp) return Fail(sp.error());
  CompanyIdpParts parts{.actor_id = std::string(actor_id),
                        .sp_certificate_pem = std::move(sp->cert_pem),
                        .sp_key_pem = std::move(sp->key_pem),
                        .issuer_id = std::move(md->entity_id),
                        .sso_url = std::move(md->sso_url),
                        .metadata = std::move(md->metadata)};
  // Only an id sent with the request is looked up below; without one the row goes straight to
  // Insert.
  const bool had_id = !params.UniqueID.empty();
  auto row = NewCompanyIdpPO(params, parts);
  if (!row) return Fail(row.error());

  // The new row is stored before a different current provider is removed,
  // so that a failure here leaves the old one working.
  bool revive = false;
  if (had_id) {
    auto exists = d_.idp_dao->CheckIdExist(ctx, row->UniqueID);
    if (!exists) return Fail(exists.error());
    revive = *exists;
  }
  // A known id is restored and overwritten instead of inserted, so adding an id again reuses its
  // row.
  if (revive) {
    if (auto s = d_.idp_dao->Restore(ctx, row->UniqueID); !s) return Fail(s.error());
    if (auto s = d_.idp_dao->Update(ctx, *row); !s) return Fail(s.error());
    log_->Infof("idp re-create succ {}", row->UniqueID);
  } else {
    if (auto s = d_.idp_dao->Insert(ctx, *row); !s) return Fail(s.error());
    log_->Infof("idp create succ {}", row->UniqueID);
  }
  // With the same id, the current provider is the row just written, and removing it would delete
  // the new configuration. Current "a" and new "b" removes "a"; "a" and "a" removes nothing. A
  // failed removal is only logged, because the new row is already stored.
  if (*current && (*current)->UniqueID != row->UniqueID) {
    if (auto s = DelSamlIdpLocked(ctx, **current); !s) {
      log_->Warnf("idp create: removing the previous idp {} failed: {}", (*current)->UniqueID,
                  s.error());
    }
  }

  (void)d_.import_service->GetPmInfo(ctx, row->UniqueID);
  NotifyIdpUpdatedLater(ctx);
  return row->UniqueID;
}

Status IdpServiceImpl::UpdateSamlIdp(const Context& ctx, std::string_view actor_id,
                                     const model::AddIdpParams& params,
                                     std::optional<std::string_view> document) {
  std::lock_guard lock(config_mu_);
  auto found = d_.idp_dao->GetByUniqueId(ctx, params.UniqueID);
  if (!found) return Fail(found.error());
  if (!*found) return Fail("not exist");
  po::IdpPO row = std::move(**found);
  // Without a document the stored metadata, issuer and sign-on address all stay; with one they are
  // replaced together, so they keep describing the same provider.
  if (document) {
    auto md = ValidateSamlIdpInfo(params, *document);
    if (!md) return Fail(errs::NewError(kCodeInvalidMetadata, md.error()));
    row.SsoURL = std::move(md->sso_url);
    row.IssuerID = std::move(md->entity_id);
    row.MetadataName = params.MetadataName;
    row.Metadata = db::CipherText{std::move(md->metadata)};
  }
  // Zero or empty means "not sent" from here on: a form with Status 0 and Name "x" changes the
  // name and keeps the status. This method therefore cannot clear a domain, name or entity id.
  if (params.Status != 0) row.Status = params.Status;
  if (params.AutoAssignResource != 0) row.AutoAssignResource = params.AutoAssignResource;
  if (!params.Domain.empty()) row.Domain = db::CipherText{params.Domain};
  if (!params.Name.empty()) row.Name = params.Name;
  if (!params.EntityID.empty()) row.EntityID = params.EntityID;
  row.ActorID = std::string(actor_id);
  if (params.RenewToken) {
    std::string token = utils::NewUUID();
    // Without this check a failed random source would store an empty API key.
    if (token.empty()) return Fail("new id failed: the random source failed");
    row.SetApiKey(token);
  }
  // The first write of this method; any failure above leaves the stored row unchanged. Once it
  // succeeds, the results of the profile-master call and of the notice are dropped, and the caller
  // gets success.
  if (auto s = d_.idp_dao->Update(ctx, row); !s) return Fail(s.error());
  (void)d_.import_service->GetPmInfo(ctx, row.UniqueID);
  PostManageEvent(ctx, "update");
  (void)Proxy().SystemIdpUpdated(ctx);
  return Ok();
}

Status IdpServiceImpl::DelSamlIdp(const Context& ctx) {
  std::lock_guard lock(config_mu_);
  auto current = d_.idp_dao->GetLast(ctx);
  if (!current) return Fail(current.error());
  // No provider counts as removed, so deleting twice succeeds.
  if (!*current) return Ok();
  return DelSamlIdpLocked(ctx, **current);
}

// The caller must hold config_mu_, which is why AddSamlIdp and InitIdpByType come here and not to
// DelSamlIdp. The row is the caller's copy and stays readable after the delete; its id is needed
// again below. Steps are not rolled back: the first error ends the method with the earlier deletes
// done.
Status IdpServiceImpl::DelSamlIdpLocked(const Context& ctx, const po::IdpPO& row) {
  if (auto s = d_.idp_dao->Delete(ctx, row.UniqueID); !s) return Fail(s.error());
  // From here on the peer hears of the change whatever happens next.
  struct Notify {
    // The object exists only once Delete has succeeded, so a failed delete sends no notice. Its
    // destructor runs at each return below, while the context it refers to is still alive.
    IdpServiceImpl* self;
    const Context& ctx;
    ~Notify() { (void)self->Proxy().SystemIdpUpdated(ctx); }
  } notify{this, ctx};

  auto removed = d_.directory_service->LdapRemove(ctx, true);
  if (!removed) return Fail(removed.error());
  // A removed directory configuration decides whose imported data is cleared: "ad" and "entra-id"
  // count as AD, every other kind as LDAP. If there was none, the users are detached from the
  // profile master that bears the provider's id.
  if (*removed) {
    const std::string& kind = (*removed)->LdapImpl;
    auto source = kind == "ad" || kind == "entra-id" ? define::ImportUserSource::kAd
                                                     : define::ImportUserSource::kLdap;
    if (auto s = d_.import_service->ClearImportData(ctx, source, *removed); !s) {
      return Fail(s.error());
    }
  } else {
    model::UpdateUsersPMParams pm;
    pm.PmID = row.UniqueID;
    pm.ClearAll = true;
    if (auto s = Proxy().UpdateUsersProfileMaster(pm); !s) return Fail(s.error());
  }
  if (auto s = d_.scim_user_dao->DeleteAll(ctx); !s) return Fail(s.error());
  if (auto s = d_.scim_group_dao->DeleteAll(ctx); !s) return Fail(s.error());
  if (auto s = d_.scim_group_member_dao->DeleteAll(ctx); !s) return Fail(s.error());
  // With this setting gone, the next UpdateIdpLastSyncAt reads zero and reports a first use again
  // for the following provider.
  if (auto s = d_.cfg->DeleteConfig(cfgs::kIdpScimLastUsedAt.Text()); !s) return Fail(s.error());
  if (auto s = d_.cfg->DeleteConfig(cfgs::kIdpInited.Text()); !s) return Fail(s.error());
  PostManageEvent(ctx, "removed");
  return Ok();
}

Status IdpServiceImpl::InitIdpByType(const Context& ctx, std::string_view kind,
                                     std::string_view org_id) {
  std::lock_guard lock(config_mu_);
  auto current = d_.idp_dao->GetLast(ctx);
  if (!current) return Fail(current.error());
  // The mutex is already held here, so the variant that expects it is called.
  if (*current) (void)DelSamlIdpLocked(ctx, **current);
  auto domain = OrgProxyDomain(*d_.props, org_id);
  if (!domain) return Fail(domain.error());
  auto row = NewDefaultIdpPO(kind, std::move(*domain));
  if (!row) return Fail(row.error());
  if (auto s = d_.idp_dao->Insert(ctx, *row); !s) {
    log_->Warnf("init idp failed: {}", s.error());
    return Fail(s.error());
  }
  return Ok();
}

Status IdpServiceImpl::UpdateIdPSSLCertID(const Context& ctx, std::string_view cert_id) {
  auto current = d_.idp_dao->GetLast(ctx);
  if (!current) return Fail(current.error());
  if (!*current) return Fail("idp not found");
  // Update takes a whole row, so the stored one is read and written back with only the certificate
  // id changed. An empty id is stored as given.
  po::IdpPO row = std::move(**current);
  row.CertID = std::string(cert_id);
  return d_.idp_dao->Update(ctx, row);
}

}  // namespace tavix::idp
