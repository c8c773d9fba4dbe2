// The SCIM facade: the token check, the fixed documents, the dispatch of the
// resource operations to their handlers with the sync bookkeeping after
// them, and the administrator's listings.
#include <algorithm>
#include <cctype>

#include "idp/scim/error.h"
#include "idp/service/idp_service_impl.h"

namespace tavix::idp {

void IdpServiceImpl::RegisterScimHandlers() {}

Result<scim::ResourceHandle*> IdpServiceImpl::GetResourceHandle(std::string_view resource_type) {
  std::string key(resource_type);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = scim_handles_.find(key);
  if (it == scim_handles_.end()) return Fail(scim::ToError(scim::ErrorResponse{"", "", 501}));
  return it->second.get();
}

Status IdpServiceImpl::VerifyScimKey(const Context&, std::string_view) {
  return Fail(ImplementMe());
}

Status IdpServiceImpl::ExistAPIKeyByHash(const Context&, std::string_view) {
  return Fail(ImplementMe());
}

models::ServiceProviderConfig IdpServiceImpl::ScimGetServiceProviderConfig() { return {}; }

models::SearchResponse IdpServiceImpl::ScimGetServiceResourceTypes() { return {}; }

Result<models::ResourceResponse> IdpServiceImpl::ScimCreate(const Context&, std::string_view,
                                                            const models::ResourceAttributes&) {
  return Fail(ImplementMe());
}

Status IdpServiceImpl::ScimDelete(const Context&, std::string_view, std::string_view) {
  return Fail(ImplementMe());
}

Result<models::ResourceResponse> IdpServiceImpl::ScimGetByID(const Context&, std::string_view,
                                                             std::string_view) {
  return Fail(ImplementMe());
}

Result<models::ResourceResponse> IdpServiceImpl::ScimPatch(const Context&, std::string_view,
                                                           std::string_view, const models::Patch&) {
  return Fail(ImplementMe());
}

Result<models::ResourceResponse> IdpServiceImpl::ScimReplace(const Context&, std::string_view,
                                                             std::string_view,
                                                             const models::ResourceAttributes&) {
  return Fail(ImplementMe());
}

Result<models::SearchResponse> IdpServiceImpl::ScimSearchViaGet(const Context&, std::string_view,
                                                                const std::optional<std::string>&,
                                                                int64_t, int64_t) {
  return Fail(ImplementMe());
}

void IdpServiceImpl::UpdateImportStats() {}

Result<std::vector<models::ScimGroup>> IdpServiceImpl::GetScimGroups(const Context&) {
  return Fail(ImplementMe());
}

Result<std::vector<models::ScimUser>> IdpServiceImpl::GetScimUsers(const Context&) {
  return Fail(ImplementMe());
}

}  // namespace tavix::idp
