#include "http/controller/idp_controller.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "frame/helper/raise.h"
#include "http/controller/handler_pattern.h"
#include "http/controller/redirect_responder.h"

namespace tavix::controller {
namespace {

using helper::CheckError;

// The page that ends a sign-on test, under "path.static".
constexpr std::string_view kSsoSuccessPage = "configs/sso_test_success.html";
namespace idp_api = api::idp;
namespace scim = api::scim;

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::Newf("open {}: {}", path.string(), std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Error::Newf("read {}: {}", path.string(), std::strerror(errno)));
  return bytes;
}

// The identity-provider document of a form: "metadata" when sent, else "cert".
const std::optional<api::FilePart>& DocumentOf(const std::optional<api::FilePart>& metadata,
                                               const std::optional<api::FilePart>& cert) {
  return metadata ? metadata : cert;
}

std::optional<std::string> ReadDocument(const Context& ctx,
                                        const std::optional<api::FilePart>& file) {
  if (!file || !file->data) return std::nullopt;
  auto bytes = file->data->ReadAll();
  CheckError(ctx, bytes);
  return std::move(*bytes);
}

}  // namespace

IdpController::IdpController(log::LoggerPtr log, std::shared_ptr<idp::IdpService> idp_service,
                             std::shared_ptr<cfgs::LocalConfigs> local_configs,
                             std::shared_ptr<env::EnvManager> env_manager,
                             std::shared_ptr<rest::ZorvoAPI> zorvo, IdpControllerOptions options)
    : log_(std::move(log)),
      idp_service_(std::move(idp_service)),
      local_configs_(std::move(local_configs)),
      env_manager_(std::move(env_manager)),
      zorvo_(std::move(zorvo)),
      options_(std::move(options)),
      login_guard_(options_.delegated_login, options_.trusted_proxies) {
  if (!options_.props) options_.props = props::Global();
  if (!options_.props) options_.props = std::make_shared<props::AppPropsImpl>();
}

api::ResponderPtr IdpController::GetIdpInit(idp_api::GetIdpInitParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto init = idp_service_->GetIdpInit(ctx);
  CheckError(ctx, init);
  return WithData<idp_api::GetIdpInitOK>(std::move(*init));
}

api::ResponderPtr IdpController::GetIdpDetail(idp_api::GetIdpDetailParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  CheckDeviceType(ctx, nullptr);
  auto detail = idp_service_->GetIdpDetail(ctx);
  CheckError(ctx, detail);
  return WithData<idp_api::GetIdpDetailOK>(std::move(*detail));
}

api::ResponderPtr IdpController::UpdateIdp(idp_api::UpdateIdpParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  model::AddIdpParams form;
  form.UniqueID = p.IdpID;
  form.Name = p.Name.value_or("");
  form.Domain = p.Domain.value_or("");
  form.EntityID = p.EntityID.value_or("");
  form.Status = p.Status.value_or(0);
  form.AutoAssignResource = p.AutoAssignResource.value_or(0);
  form.RenewToken = p.RenewToken.value_or(false);
  const auto& file = DocumentOf(p.Metadata, p.Cert);
  if (file) form.MetadataName = file->filename;
  auto document = ReadDocument(ctx, file);
  std::optional<std::string_view> doc_view;
  if (document) doc_view = *document;
  CheckError(ctx, idp_service_->UpdateSamlIdp(ctx, "", form, doc_view));
  return Envelope<idp_api::UpdateIdpOK>();
}

api::ResponderPtr IdpController::DelSamlIdp(idp_api::DelSamlIdpParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  CheckError(ctx, idp_service_->DelSamlIdp(ctx));
  return Envelope<idp_api::DelSamlIdpOK>();
}

api::ResponderPtr IdpController::CheckConsoleIdp(idp_api::CheckConsoleIdpParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto check = idp_service_->CheckConsoleIdpConfigs(ctx, p.Domain);
  CheckError(ctx, check);
  return WithData<idp_api::CheckConsoleIdpOK>(std::move(*check));
}

api::ResponderPtr IdpController::GetUserCertificates(idp_api::GetUserCertificatesParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto certs = zorvo_->GetUserCertificates();
  CheckError(ctx, certs);
  // Every record as the console core gives it, without its private key.
  models::Any::Array list;
  for (const auto& c : *certs) {
    auto text = models::EncodeJSON(c);
    CheckError(ctx, text);
    auto record = models::Any::Parse(*text, models::NumberMode::kExact);
    CheckError(ctx, record);
    record->AsObject().erase("key");
    list.push_back(std::move(*record));
  }
  return WithData<idp_api::GetUserCertificatesOK>(models::Any(std::move(list)));
}

api::ResponderPtr IdpController::GetIdpSsoURL(idp_api::GetIdpSsoURLParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto url = idp_service_->GetIdpSsoURL(ctx);
  CheckError(ctx, url);
  models::SAMLSsoURL data;
  data.URL = std::move(*url);
  return WithData<idp_api::GetIdpSsoURLOK>(std::move(data));
}

api::ResponderPtr IdpController::GetTestIdpSsoURL(idp_api::GetIdpSsoTestURLParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto url = idp_service_->GetIdpSsoTestURL(ctx);
  CheckError(ctx, url);
  models::SAMLSsoURL data;
  data.URL = std::move(*url);
  return WithData<idp_api::GetIdpSsoURLOK>(std::move(data));
}

api::ResponderPtr IdpController::SamlSignOn(idp_api::SamlSignOnParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  model::SAMLResponse form;
  form.Response = p.SAMLResponse;
  form.RelayState = p.RelayState.value_or("");
  auto address = idp_service_->SamlSignOn(ctx, form);
  CheckError(ctx, address);
  if (!address->empty()) return NewRedirectResponder(*address);
  return NewHtmlResponder(loadSsoSuccPage());
}

std::string IdpController::loadSsoSuccPage() {
  const std::filesystem::path page =
      std::filesystem::path(options_.props->GetString("path.static")) / kSsoSuccessPage;
  auto read = ReadWholeFile(page);
  if (read) return std::move(*read);
  log_->Warnf("Failed to read SSO success screen: {}", read.error().Text());
  return "<script>window.close();</script>";
}

api::ResponderPtr IdpController::DelegateAuthorizeLogin(idp_api::LdapDelegateLoginParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  const std::string address = login_guard_.Address(p.HTTPRequest);
  login_guard_.CheckNotBlocked(address);
  auto resp = idp_service_->DelegateAuthorizeLogin(
      ctx, p.LdapDelegateReq.value_or(models::LdapDelegateReq{}));
  if (!resp) login_guard_.Note(address, resp.error());
  CheckError(ctx, resp);
  return WithData<idp_api::LdapDelegateLoginOK>(std::move(*resp));
}

api::ResponderPtr IdpController::GetIdps(idp_api::GetIdpListParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto idps = idp_service_->GetIdps(ctx);
  CheckError(ctx, idps);
  return WithData<idp_api::GetIdpListOK>(
      std::vector<models::Ref<models::IDPConfig>>(idps->begin(), idps->end()));
}

api::ResponderPtr IdpController::GetIdpAndOrgInfo(idp_api::GetIdpsParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto info = idp_service_->GetIdpAndOrgInfo(ctx);
  CheckError(ctx, info);
  return WithData<idp_api::GetIdpsOK>(std::move(*info));
}

api::ResponderPtr IdpController::EndpointPing(idp_api::EndpointPingParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  CheckError(ctx, idp_service_->EndpointPing(ctx, p.PingID));
  return Envelope<idp_api::GetIdpListOK>();
}

api::ResponderPtr IdpController::GetScimUsers(scim::GetScimUsersParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto users = idp_service_->GetScimUsers(ctx);
  CheckError(ctx, users);
  return WithData<scim::GetScimUsersOK>(
      std::vector<models::Ref<models::ScimUser>>(users->begin(), users->end()));
}

api::ResponderPtr IdpController::GetScimGroups(scim::GetScimGroupsParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto groups = idp_service_->GetScimGroups(ctx);
  CheckError(ctx, groups);
  return WithData<scim::GetScimGroupsOK>(
      std::vector<models::Ref<models::ScimGroup>>(groups->begin(), groups->end()));
}

api::ResponderPtr IdpController::DeleteDirectoryUser(api::user::DeleteDirectoryUserParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  CheckError(ctx, idp_service_->DeleteDirectoryUser(ctx, p.UserID));
  return Envelope<idp_api::GetIdpInitOK>();
}

}  // namespace tavix::controller
