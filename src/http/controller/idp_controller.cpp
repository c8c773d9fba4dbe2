/*
 * Answers the console's requests about the identity provider, from its settings and sign-on to
 * directory users and certificates. Each handler here builds a Context from its request, calls the
 * service or the console client, and turns the result into a responder. CheckError raises on
 * failure, so the lines after it may dereference the result. The constructor prepares the
 * properties and the log-in guard that the handlers share, also those AddIdp and the SCIM handlers
 * use from their own source files.
 */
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
#include "http/controller/secret_view.h"

namespace tavix::controller {
namespace {

using helper::CheckError;

// The page that ends a sign-on test, under "path.static".
constexpr std::string_view kSsoSuccessPage = "configs/sso_test_success.html";
// The scope of the operations that set the identity provider and its token.
constexpr std::string_view kEditIdpScope = "edit:directory:ldap-import";
namespace idp_api = api::idp;
namespace scim = api::scim;

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as stored on platforms that would translate line endings. A
  // failure carries the path and the system's error text, which loadSsoSuccPage writes to the log.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::Newf("open {}: {}", path.string(), std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Error::Newf("read {}: {}", path.string(), std::strerror(errno)));
  return bytes;
}

// The identity-provider document of a form: "metadata" when sent, else "cert".
const std::optional<api::FilePart>& DocumentOf(const std::optional<api::FilePart>& metadata,
                                               const std::optional<api::FilePart>& cert) {
  // The result refers to one of the two arguments, so it is valid only as long as the form's parts
  // are.
  return metadata ? metadata : cert;
}

// No file gives nullopt, which is a normal case when updating, while a file that was sent but
// cannot be read raises. ReadPart in the add handler instead folds both into nullopt.
std::optional<std::string> ReadDocument(const Context& ctx,
                                        const std::optional<api::FilePart>& file) {
  if (!file || !file->data) return std::nullopt;
  auto bytes = file->data->ReadAll();
  CheckError(ctx, bytes);
  return std::move(*bytes);
}

// A sign-on address checked and answered under "data" "url".
api::ResponderPtr SsoURLAnswer(const Context& ctx, Result<std::string> url) {
  // Raises on a failed result, so the address is moved out only when there is one.
  CheckError(ctx, url);
  models::SAMLSsoURL data;
  data.URL = std::move(*url);
  return WithData<idp_api::GetIdpSsoURLOK>(std::move(data));
}

}  // namespace

// The guard is built from options_ and not from the parameter, which has been moved from by then.
// This depends on the class declaring options_ before login_guard_, since members are initialized
// in declaration order.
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
  // Falls back to the process's properties and then to a fresh object, so options_.props is not
  // null afterwards. AddIdp and loadSsoSuccPage dereference it without a check.
  if (!options_.props) options_.props = props::Global();
  if (!options_.props) options_.props = std::make_shared<props::AppPropsImpl>();
}

api::ResponderPtr IdpController::GetIdpInit(idp_api::GetIdpInitParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  return DataOf<idp_api::GetIdpInitOK>(ctx, idp_service_->GetIdpInit(ctx));
}

api::ResponderPtr IdpController::GetIdpDetail(idp_api::GetIdpDetailParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  // Comes before the service call, so an unsupported device is refused before the details are
  // read. Null is passed because this read keeps no action record.
  CheckDeviceType(ctx, nullptr);
  auto detail = idp_service_->GetIdpDetail(ctx);
  CheckError(ctx, detail);
  // The token lets its holder create and delete platform users over SCIM:
  // only a caller who may set it reads it.
  if (*detail) (*detail)->ScimToken = SecretFor(ctx, kEditIdpScope, (*detail)->ScimToken);
  return WithData<idp_api::GetIdpDetailOK>(std::move(*detail));
}

// Fields that were not sent become empty text, 0 or false, so the service cannot tell them from
// values sent that way. Only the document keeps the difference, through its optional.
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
  // The file name is set only when a document was sent; otherwise it keeps the form's default.
  if (file) form.MetadataName = file->filename;
  auto document = ReadDocument(ctx, file);
  // The view points into document, which therefore has to stay alive until the service call
  // returns. It stays nullopt without a file, so that an empty document and no document remain
  // distinct.
  std::optional<std::string_view> doc_view;
  if (document) doc_view = *document;
  return Checked<idp_api::UpdateIdpOK>(ctx, idp_service_->UpdateSamlIdp(ctx, "", form, doc_view));
}

// The request names no provider to the service, which gets the context alone.
api::ResponderPtr IdpController::DelSamlIdp(idp_api::DelSamlIdpParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  return Checked<idp_api::DelSamlIdpOK>(ctx, idp_service_->DelSamlIdp(ctx));
}

api::ResponderPtr IdpController::CheckConsoleIdp(idp_api::CheckConsoleIdpParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  return DataOf<idp_api::CheckConsoleIdpOK>(ctx,
                                            idp_service_->CheckConsoleIdpConfigs(ctx, p.Domain));
}

api::ResponderPtr IdpController::GetUserCertificates(idp_api::GetUserCertificatesParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto certs = zorvo_->GetUserCertificates();
  CheckError(ctx, certs);
  // Every record as the console core gives it, without its private key.
  models::Any::Array list;
  for (const auto& c : *certs) {
    // Goes through JSON text to get a generic object from which a field can be removed by name. A
    // record that fails to encode or parse raises, so the caller gets no partial list.
    auto text = models::EncodeJSON(c);
    CheckError(ctx, text);
    auto record = models::Any::Parse(*text, models::NumberMode::kExact);
    CheckError(ctx, record);
    // Must happen before the record joins the list. Only this name is removed: any other field the
    // encoder writes reaches the caller, so a new secret field would need its own erase.
    record->AsObject().erase("key");
    list.push_back(std::move(*record));
  }
  return WithData<idp_api::GetUserCertificatesOK>(models::Any(std::move(list)));
}

api::ResponderPtr IdpController::GetIdpSsoURL(idp_api::GetIdpSsoURLParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  return SsoURLAnswer(ctx, idp_service_->GetIdpSsoURL(ctx));
}

// Differs from GetIdpSsoURL only in the address it asks the service for; both share SsoURLAnswer.
api::ResponderPtr IdpController::GetTestIdpSsoURL(idp_api::GetIdpSsoTestURLParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  return SsoURLAnswer(ctx, idp_service_->GetIdpSsoTestURL(ctx));
}

api::ResponderPtr IdpController::SamlSignOn(idp_api::SamlSignOnParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  model::SAMLResponse form;
  form.Response = p.SAMLResponse;
  form.RelayState = p.RelayState.value_or("");
  auto address = idp_service_->SamlSignOn(ctx, form);
  CheckError(ctx, address);
  // An address means a normal sign-on that continues there. An empty one is the end of a sign-on
  // test, which has nowhere to go and shows the closing page.
  if (!address->empty()) return NewRedirectResponder(*address);
  return NewHtmlResponder(loadSsoSuccPage());
}

std::string IdpController::loadSsoSuccPage() {
  // With "path.static" set to "/srv/static" this gives
  // "/srv/static/configs/sso_test_success.html". The file is read on each call, so a changed page
  // shows without a restart.
  const std::filesystem::path page =
      std::filesystem::path(options_.props->GetString("path.static")) / kSsoSuccessPage;
  auto read = ReadWholeFile(page);
  if (read) return std::move(*read);
  log_->Warnf("Failed to read SSO success screen: {}", read.error().Text());
  // The sign-on has already succeeded, so an unreadable page is only logged and the browser gets a
  // script that closes the window.
  return "<script>window.close();</script>";
}

api::ResponderPtr IdpController::DelegateAuthorizeLogin(idp_api::LdapDelegateLoginParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  const std::string address = login_guard_.Address(p.HTTPRequest);
  // Asked before the service call, so a blocked address does not get its credentials tried. The
  // refusal carries the invalid-credentials code with the guard's own text.
  if (auto blocked = login_guard_.Blocked(address)) {
    return Refusal<idp_api::LdapDelegateLoginOK>(kCodeInvalidCredentials, std::move(*blocked));
  }
  auto resp = idp_service_->DelegateAuthorizeLogin(
      ctx, p.LdapDelegateReq.value_or(models::LdapDelegateReq{}));
  // Has to come before CheckError, which raises on the same failure; after it, the failed log-in
  // would not reach the guard.
  if (!resp) login_guard_.Note(address, resp.error());
  CheckError(ctx, resp);
  return WithData<idp_api::LdapDelegateLoginOK>(std::move(*resp));
}

api::ResponderPtr IdpController::GetIdps(idp_api::GetIdpListParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  return ListOf<idp_api::GetIdpListOK>(ctx, idp_service_->GetIdps(ctx));
}

api::ResponderPtr IdpController::GetIdpAndOrgInfo(idp_api::GetIdpsParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  return DataOf<idp_api::GetIdpsOK>(ctx, idp_service_->GetIdpAndOrgInfo(ctx));
}

api::ResponderPtr IdpController::EndpointPing(idp_api::EndpointPingParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  return Checked<idp_api::GetIdpListOK>(ctx, idp_service_->EndpointPing(ctx, p.PingID));
}

// Uses the ordinary list answer, unlike the handlers that start with scimVerifyAuth, so
// ScimFailure and its SCIM error bodies play no part here. The same holds for GetScimGroups.
api::ResponderPtr IdpController::GetScimUsers(scim::GetScimUsersParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  return ListOf<scim::GetScimUsersOK>(ctx, idp_service_->GetScimUsers(ctx));
}

api::ResponderPtr IdpController::GetScimGroups(scim::GetScimGroupsParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  return ListOf<scim::GetScimGroupsOK>(ctx, idp_service_->GetScimGroups(ctx));
}

api::ResponderPtr IdpController::DeleteDirectoryUser(api::user::DeleteDirectoryUserParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  return Checked<idp_api::GetIdpInitOK>(ctx, idp_service_->DeleteDirectoryUser(ctx, p.UserID));
}

}  // namespace tavix::controller
