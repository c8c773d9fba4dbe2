// The SCIM endpoint's handlers: the bearer-token check with its failure
// guard in front of each, the service call, and SCIM error bodies instead of
// the envelope for every failure.
#include <optional>
#include <string>
#include <utility>

#include "frame/helper/raise.h"
#include "http/controller/handler_pattern.h"
#include "http/controller/idp_controller.h"
#include "http/controller/scim_failed_responder.h"
#include "idp/scim/error.h"
#include "lib/errors/errs.h"

namespace tavix::controller {
namespace {

namespace scim_api = api::scim;

// The token check's own refusals; anything else is a fault of the store.
bool IsTokenRefusal(const Error& err) {
  // These two codes lead to a 401 and a counted failure in scimVerifyAuth. A new refusal code that
  // is not added here would be answered as a 500 and not counted.
  return errs::IsCode(err, "CODE_DIRECTORY_U_UNAUTHORIZED") ||
         errs::IsCode(err, "CODE_DIRECTORY_IDP_DISABLED");
}

// The one body for faults whose details stay in the log, shared by scimVerifyAuth and ScimFailure
// so that both read the same to a client.
scim::ErrorResponse InternalServerError() { return {"", "InternalServerError", 500}; }

}  // namespace

std::string IdpController::ClientAddress(const api::Request* request) const {
  // Takes the address from the log-in guard, so the trusted proxies configured for delegated
  // log-in also decide which address the SCIM check uses.
  return login_guard_.Address(request);
}

std::optional<api::ResponderPtr> IdpController::scimVerifyAuth(const api::Request* request) {
  const std::string address = ClientAddress(request);
  const auto& guard = options_.scim_auth;
  if (guard && !guard->IsBlocked(address)) {
    return NewScimFailedResponse({"", "Too many failed authentication attempts", 429});
  }
  // Stays empty for a null request or a missing header, and the service then judges the empty text
  // like any other token. The header is passed whole; its scheme is not cut off here.
  std::string authorization;
  if (request != nullptr) {
    if (const std::string* v = request->headers.First("Authorization")) authorization = *v;
  }
  auto verified = idp_service_->VerifyScimKey(RequestContext(request), authorization);
  if (verified) return std::nullopt;
  if (!IsTokenRefusal(verified.error())) {
    // A store fault is no wrong token: not counted, and its text stays here.
    log_->Warnf("[SCIM] failed err {}", errs::GetCodeErr(verified.error()).Text());
    return NewScimFailedResponse(InternalServerError());
  }
  if (guard) guard->RecordFailure(address);
  // The scheme the client must use, as every 401 names it.
  return WithHeader(NewScimFailedResponse({"", verified.error().Text(), 401}), "WWW-Authenticate",
                    "Bearer");
}

// Splits failures in two: a SCIM error goes to the client as it is, anything else becomes the
// plain 500. Both are logged. The record may be null, and only the search passes one.
api::ResponderPtr IdpController::ScimFailure(const Error& err, metadata::ActionRecord* record) {
  if (auto scim_error = scim::AsScimError(err)) {
    log_->Warnf("[SCIM] failed err {}", err.Text());
    if (record != nullptr) {
      // SCIM errors are all recorded under this one code, so the text is what tells them apart in
      // the record.
      record->ErrCode = "CODE_SCIM_ERROR";
      record->ErrString = err.Text();
    }
    return NewScimFailedResponse(std::move(*scim_error));
  }
  // Any other failure is the service's own fault: a SCIM client reads the
  // error envelope's 200 as success, so it gets a 500 without the text.
  errs::Error coded = errs::GetCodeErr(err);
  log_->Warnf("[SCIM] failed err {}", coded.Text());
  if (record != nullptr) {
    // The code comes from the coded form of the error, but the text is that of the original error.
    record->ErrCode = coded.GetErrorCode();
    record->ErrString = err.Text();
  }
  return NewScimFailedResponse(InternalServerError());
}

api::ResponderPtr IdpController::GetServiceProviderConfig(
    scim_api::GetServiceProviderConfigParams p) {
  // The token check comes first here and in the handlers below, before the service is touched. A
  // value means refused and is returned as it stands.
  if (auto refused = scimVerifyAuth(p.HTTPRequest)) return *refused;
  // The service hands over this payload without a result to check, so there is no failure branch.
  return scim_api::GetServiceProviderConfigOK().WithPayload(
      idp_service_->ScimGetServiceProviderConfig());
}

api::ResponderPtr IdpController::ScimSearchViaGet(scim_api::SearchViaGetParams p) {
  // Opened before the token check, so the record also spans a refused search. The resource type
  // becomes part of its name: "Users" gives "search_Users".
  ActionRecordGuard record("search_resource", "search_" + p.ResourceType);
  Context ctx = RequestContext(p.HTTPRequest);
  if (env_manager_) {
    auto vqs = env_manager_->IsVQSEnabled(ctx);
    // A failed lookup counts as false and does not stop the search; without an environment manager
    // the field keeps its default.
    record->FromVqs = vqs && *vqs;
  }
  if (auto refused = scimVerifyAuth(p.HTTPRequest)) return *refused;
  auto found = idp_service_->ScimSearchViaGet(ctx, p.ResourceType, p.Filter, p.Count, p.StartIndex);
  if (!found) return ScimFailure(found.error(), &record.record());
  return scim_api::SearchViaGetOK().WithPayload(std::move(*found));
}

api::ResponderPtr IdpController::ScimCreate(scim_api::CreateParams p) {
  if (auto refused = scimVerifyAuth(p.HTTPRequest)) return *refused;
  Context ctx = RequestContext(p.HTTPRequest);
  auto created =
      idp_service_->ScimCreate(ctx, p.ResourceType, p.Body.value_or(models::ResourceAttributes{}));
  if (!created) return ScimFailure(created.error(), nullptr);
  // The new resource's address, relative to the collection as the answer's
  // "meta.location" is.
  std::string location = created->Meta ? created->Meta->Location : std::string();
  // Moves the resource out of created, which is why the location was copied before this line.
  api::ResponderPtr answer = scim_api::CreateCreated().WithPayload(std::move(*created));
  // Without a known location the answer goes out with no Location header, not with an empty one.
  if (location.empty()) return answer;
  return WithHeader(std::move(answer), "Location", std::move(location));
}

api::ResponderPtr IdpController::ScimGetByID(scim_api::GetByIDParams p) {
  if (auto refused = scimVerifyAuth(p.HTTPRequest)) return *refused;
  Context ctx = RequestContext(p.HTTPRequest);
  auto found = idp_service_->ScimGetByID(ctx, p.ResourceType, p.ID);
  if (!found) return ScimFailure(found.error(), nullptr);
  return scim_api::GetByIDOK().WithPayload(std::move(*found));
}

api::ResponderPtr IdpController::ScimReplace(scim_api::ReplaceParams p) {
  if (auto refused = scimVerifyAuth(p.HTTPRequest)) return *refused;
  Context ctx = RequestContext(p.HTTPRequest);
  auto replaced = idp_service_->ScimReplace(ctx, p.ResourceType, p.ID,
                                            p.Body.value_or(models::ResourceAttributes{}));
  if (!replaced) return ScimFailure(replaced.error(), nullptr);
  return scim_api::ReplaceOK().WithPayload(std::move(*replaced));
}

api::ResponderPtr IdpController::ScimPatch(scim_api::PatchParams p) {
  if (auto refused = scimVerifyAuth(p.HTTPRequest)) return *refused;
  Context ctx = RequestContext(p.HTTPRequest);
  auto patched =
      idp_service_->ScimPatch(ctx, p.ResourceType, p.ID, p.Body.value_or(models::Patch{}));
  // Null because only the search keeps an action record; the failure is still logged.
  if (!patched) return ScimFailure(patched.error(), nullptr);
  return scim_api::PatchOK().WithPayload(std::move(*patched));
}

api::ResponderPtr IdpController::ScimDelete(scim_api::DeleteParams p) {
  if (auto refused = scimVerifyAuth(p.HTTPRequest)) return *refused;
  Context ctx = RequestContext(p.HTTPRequest);
  if (auto deleted = idp_service_->ScimDelete(ctx, p.ResourceType, p.ID); !deleted) {
    return ScimFailure(deleted.error(), nullptr);
  }
  // Success has no resource to show, so the answer is 204 without a payload.
  return scim_api::DeleteNoContent();
}

}  // namespace tavix::controller
