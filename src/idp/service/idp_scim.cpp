// The SCIM facade: the token check, the fixed documents, the dispatch of the
// resource operations to their handlers with the sync bookkeeping after
// them, and the administrator's listings.
#include <map>

#include "data/platform/profile_master.h"
#include "frame/cfgs/config_keys.h"
#include "idp/scim/error.h"
#include "idp/scim/group_handle.h"
#include "idp/scim/text.h"
#include "idp/scim/user_handle.h"
#include "idp/scim/values.h"
#include "idp/service/idp_service_impl.h"
#include "importer/import_service.h"
#include "lib/errors/errs.h"
#include "lib/utils/digest.h"
#include "lib/utils/text.h"

namespace tavix::idp {
namespace {

using models::Any;

constexpr std::string_view kCodeUnauthorized = "CODE_DIRECTORY_U_UNAUTHORIZED";
constexpr std::string_view kCodeIdpDisabled = "CODE_DIRECTORY_IDP_DISABLED";
constexpr std::string_view kResourceTypeSchema = "urn:ietf:params:scim:schemas:core:2.0:ResourceType";
// The resource-type list names users first.
constexpr std::string_view kResourceKeys[] = {"users", "groups"};

// The cast drops the fraction of a second: a time 1.9 s after the epoch gives 1.
int64_t UnixSeconds(po::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

models::Supported Flag(bool on) {
  models::Supported s;
  s.Value = on;
  return s;
}

}  // namespace

// Fills scim_handles_, the map that GetResourceHandle searches. The keys must be lower case,
// because the lookup lowers the requested name first. The constructor calls this, so the
// dependencies copied here must already be in their final state.
void IdpServiceImpl::RegisterScimHandlers() {
  scim::UserHandleDeps users;
  users.logger = log_;
  users.cfg = d_.cfg;
  users.scim_group_dao = d_.scim_group_dao;
  users.strategy_manager = d_.strategy_manager;
  users.scim_user_dao = d_.scim_user_dao;
  users.scim_group_member_dao = d_.scim_group_member_dao;
  // The lambda captures the import service and the configuration themselves rather than this, and
  // reports a missing import service as an error instead of calling through null.
  users.get_pm_info = [imp = d_.import_service,
                       cfg = d_.cfg](const Context& ctx) -> Result<model::ProfileMasterInfo> {
    if (!imp) return Fail("no import service");
    auto info = imp->GetPmInfo(ctx, "");
    if (!info) return Fail(info.error());
    // The import engine stores the full record, its user source included.
    if (auto stored = cfg->GetJsonText(cfgs::kIdpPmInfo); stored && *stored) {
      // Text that does not decode is no error: control falls through to the record below, which
      // carries just the Info that GetPmInfo returned and leaves the other fields at their
      // defaults.
      if (auto pm = models::DecodeJSON<model::ProfileMasterInfo>(**stored)) return *pm;
    }
    model::ProfileMasterInfo pm;
    pm.Info = std::move(*info);
    return pm;
  };
  // A failed assignment is logged and goes no further, so the handler cannot learn of it from this
  // callback. The lambda holds this, so the handler must not be used after the service is gone.
  users.auto_assign = [this](const Context& ctx, const std::string& user_id) {
    if (auto s = AutoAssignResource(ctx, user_id); !s) {
      log_->Warnf("[SCIM] AutoAssignResource user: {} ,failed: {}", user_id, s.error());
    }
  };
  scim_handles_["users"] = scim::NewUserResourceTypeHandle(std::move(users));

  scim::GroupHandleDeps groups;
  groups.logger = log_;
  groups.cfg = d_.cfg;
  groups.scim_group_dao = d_.scim_group_dao;
  groups.scim_user_dao = d_.scim_user_dao;
  groups.scim_group_member_dao = d_.scim_group_member_dao;
  groups.strategy_manager = d_.strategy_manager;
  scim_handles_["groups"] = scim::NewGroupResourceTypeHandle(std::move(groups));
}

// The name is matched without regard to ASCII case, so "Users" finds "users". An unknown type
// gives a SCIM error with status 501. The returned pointer stays owned by scim_handles_; callers
// must not delete it.
Result<scim::ResourceHandle*> IdpServiceImpl::GetResourceHandle(std::string_view resource_type) {
  auto it = scim_handles_.find(scim::LowerAscii(resource_type));
  if (it == scim_handles_.end()) return Fail(scim::ToError(scim::ErrorResponse{"", "", 501}));
  return it->second.get();
}

// Reduces the header to the bare token and looks up its hash. "Bearer abc" loses its first 7
// characters and leaves "abc"; a value without that exact prefix is taken whole as the token.
// Blanks around the token are trimmed before hashing, so they do not change the result.
Status IdpServiceImpl::VerifyScimKey(const Context& ctx, std::string_view authorization) {
  std::string_view token = authorization;
  if (token.size() >= 7 && token.starts_with("Bearer ")) token.remove_prefix(7);
  token = utils::TrimSpace(token);
  // "Bearer " reaches here as "Bearer" when the server trims the header's
  // trailing blank: the scheme without a token.
  if (token == "Bearer") token = {};
  // Refused before hashing: a row without a token holds the hash of "".
  if (token.empty()) return Fail(errs::NewErrorByMsg(kCodeUnauthorized, "api key is invalid"));
  return ExistAPIKeyByHash(ctx, utils::Sha256String(token));
}

// Keeps three outcomes apart: a failed query passes its own error on, a hash with no row is
// unauthorized, and a row whose status is not active gives the disabled code. The status has two
// layers, the query's result and the optional row value, hence the double dereference.
Status IdpServiceImpl::ExistAPIKeyByHash(const Context& ctx, std::string_view hash) {
  auto status = d_.idp_dao->ExistByAPIKeyHash(ctx, hash);
  if (!status) return Fail(status.error());
  if (!*status) return Fail(errs::NewErrorByMsg(kCodeUnauthorized, "api key not exist"));
  if (**status != po::kIdpActive) {
    return Fail(errs::NewErrorByMsg(kCodeIdpDisabled, "idp is disabled"));
  }
  return Ok();
}

models::ServiceProviderConfig IdpServiceImpl::ScimGetServiceProviderConfig() {
  models::ServiceProviderConfig c;
  c.Schemas = std::vector<std::string>{std::string(models::ServiceProviderConfig::kSchemas[0])};
  c.Patch = Flag(true);
  models::BulkSupported bulk;
  // The limits are filled in although Supported is false below, so a client should go by the flag
  // and not by the numbers.
  bulk.MaxOperations = 100;
  bulk.MaxPayloadSize = 1048576;
  bulk.Supported = false;
  c.Bulk = bulk;
  models::FilterSupported filter;
  filter.MaxResults = 1000;
  filter.Supported = true;
  c.Filter = filter;
  c.ChangePassword = Flag(false);
  c.Sort = Flag(false);
  c.Etag = Flag(false);
  c.AuthenticationSchemes = models::AuthenticationSchemes{};
  return c;
}

// Builds the list from kResourceKeys rather than from the map, which fixes the order of the
// entries. Each entry repeats its schema in Schemas and in the attributes.
models::SearchResponse IdpServiceImpl::ScimGetServiceResourceTypes() {
  models::SearchResponse out;
  out.Resources.emplace();
  for (std::string_view key : kResourceKeys) {
    auto it = scim_handles_.find(std::string(key));
    // A key without a registered handler is left out, so nothing is dereferenced past the map's
    // end.
    if (it == scim_handles_.end()) continue;
    scim::ScimResourceType t = it->second->GetType();
    Any schemas(Any::Array{Any(kResourceTypeSchema)});
    models::ResourceResponse r;
    r.ID = t.id.value_or("");
    r.Schemas = std::vector<std::string>{std::string(kResourceTypeSchema)};
    r.ResourceAttributes["schemas"] = schemas;
    r.ResourceAttributes["name"] = Any(t.name);
    r.ResourceAttributes["description"] = Any(t.description.value_or(""));
    r.ResourceAttributes["endpoint"] = Any(t.endpoint);
    r.ResourceAttributes["schema"] = Any(t.schema.id);
    out.Resources->push_back(std::move(r));
  }
  // The total counts the map while the entries come from kResourceKeys. The two agree as long as
  // both name the same types, so a new handler needs its key in that array as well.
  out.TotalResults = static_cast<int64_t>(scim_handles_.size());
  out.ItemsPerPage = 10;
  out.StartIndex = 1;
  return out;
}

// After a write: the use of SCIM recorded, the sync-done signal, and for
// all but a delete the import statistics. None of it fails the write.
void IdpServiceImpl::ScimWritten(const Context& ctx, bool with_stats) {
  // This records both the sync and the used time, where ScimSearchViaGet updates the sync time
  // through a different call.
  if (auto s = UpdateIdpLastSyncAndUsedTime(ctx); !s) {
    log_->Warnf("[SCIM] update last sync time failed: {}", s.error());
  }
  // The import service may be absent, as the handler's get_pm_info also allows for; the signal is
  // then skipped.
  if (d_.import_service) d_.import_service->SyncDoneWithTimeout(ctx);
  if (with_stats) UpdateImportStats();
}

// Create, Patch and Replace share one course: log, find the handler, run it, and call ScimWritten
// after success. A refused or failed write therefore leaves the sync times and the statistics
// untouched.
Result<models::ResourceResponse> IdpServiceImpl::ScimCreate(
    const Context& ctx, std::string_view resource_type,
    const models::ResourceAttributes& attributes) {
  log_->Infof("[SCIM] Create, resourceType:{}", resource_type);
  // Serialising the attributes costs work, so it is done when debug logging is on. They go through
  // RedactedJson and must not be logged directly.
  if (log_->Enabled(log::Level::kDebug)) {
    log_->Debugf("[SCIM] Create, resourceType:{}, attributes:{}", resource_type,
                 scim::RedactedJson(attributes));
  }
  auto handle = GetResourceHandle(resource_type);
  if (!handle) return Fail(handle.error());
  auto r = (*handle)->Create(ctx, attributes);
  if (!r) return r;
  ScimWritten(ctx, true);
  return r;
}

Status IdpServiceImpl::ScimDelete(const Context& ctx, std::string_view resource_type,
                                  std::string_view id) {
  log_->Infof("[SCIM] Delete, resourceType:{}, id:{}", resource_type, id);
  auto handle = GetResourceHandle(resource_type);
  if (!handle) return Fail(handle.error());
  if (auto s = (*handle)->Delete(ctx, id); !s) return s;
  // False leaves out UpdateImportStats, so the user count is not reported again after a delete.
  ScimWritten(ctx, false);
  return Ok();
}

// A plain read: unlike the search, it records no sync time, so it cannot fail for that reason.
Result<models::ResourceResponse> IdpServiceImpl::ScimGetByID(const Context& ctx,
                                                             std::string_view resource_type,
                                                             std::string_view id) {
  auto handle = GetResourceHandle(resource_type);
  if (!handle) return Fail(handle.error());
  return (*handle)->GetByID(ctx, id);
}

Result<models::ResourceResponse> IdpServiceImpl::ScimPatch(const Context& ctx,
                                                           std::string_view resource_type,
                                                           std::string_view id,
                                                           const models::Patch& patch) {
  log_->Infof("[SCIM] Patch, resourceType:{}, id:{}", resource_type, id);
  if (log_->Enabled(log::Level::kDebug)) {
    log_->Debugf("[SCIM] Patch, resourceType:{}, id:{}, params:{}", resource_type, id,
                 scim::RedactedJson(patch));
  }
  auto handle = GetResourceHandle(resource_type);
  if (!handle) return Fail(handle.error());
  auto r = (*handle)->Patch(ctx, id, patch);
  if (!r) return r;
  ScimWritten(ctx, true);
  return r;
}

Result<models::ResourceResponse> IdpServiceImpl::ScimReplace(
    const Context& ctx, std::string_view resource_type, std::string_view id,
    const models::ResourceAttributes& attributes) {
  log_->Infof("[SCIM] Replace, resourceType:{}, id:{}", resource_type, id);
  if (log_->Enabled(log::Level::kDebug)) {
    log_->Debugf("[SCIM] Replace, resourceType:{}, id:{}, params:{}", resource_type, id,
                 scim::RedactedJson(attributes));
  }
  auto handle = GetResourceHandle(resource_type);
  if (!handle) return Fail(handle.error());
  auto r = (*handle)->Replace(ctx, id, attributes, false);
  if (!r) return r;
  ScimWritten(ctx, true);
  return r;
}

// The sync time is updated after the handler has answered, so a failed search does not count as a
// sync. If the update fails, the results already found are dropped and the caller gets the error.
Result<models::SearchResponse> IdpServiceImpl::ScimSearchViaGet(
    const Context& ctx, std::string_view resource_type, const std::optional<std::string>& filter,
    int64_t count, int64_t start_index) {
  log_->Infof("[SCIM] SearchViaGet, resourceType:{}, count:{}, startIndex:{}", resource_type,
              count, start_index);
  log_->Debugf("[SCIM] SearchViaGet, resourceType:{}, count:{}, startIndex:{}, filter:{}",
               resource_type, count, start_index, filter.value_or(""));
  auto handle = GetResourceHandle(resource_type);
  if (!handle) return Fail(handle.error());
  auto r = (*handle)->SearchViaGet(ctx, filter, count, start_index);
  if (!r) return r;
  // Unlike a write, a search fails when its bookkeeping does.
  if (auto s = UpdateIdpLastSyncTime(ctx); !s) {
    log_->Warnf("[SCIM] update last sync time failed: {}", s.error());
    return Fail(s.error());
  }
  return r;
}

void IdpServiceImpl::UpdateImportStats() {
  // A background context keeps this follow-up work apart from the request that set it off, whose
  // context is not passed in.
  const Context bg = Context::Background();
  // A failed read of the switch counts as off, so nothing is reported when the state is unknown.
  if (!d_.env_manager->IsVQSEnabled(bg).value_or(false)) return;
  // Once the sync is marked done the statistics are no longer sent. A flag that cannot be read
  // counts as not done, and the report goes on.
  if (d_.cfg->GetDefBool(cfgs::kSyncDone, false).value_or(false)) return;
  auto n = d_.scim_user_dao->Count(bg);
  if (!n) {
    log_->Warnf("failed to count users: {}", n.error());
    return;
  }
  model::DirectoryImportStats stats;
  // Both numbers are the count of stored SCIM users: with 40 rows the report says 40 of 40, and
  // users that were refused do not appear in it.
  stats.Success = *n;
  stats.Total = *n;
  Proxy().UserUpdateImportStats(bg, stats);
}

// Loads the groups and then the members of all of them in one call, and joins the two in memory,
// so the number of queries does not grow with the number of groups. If either query fails the
// whole listing fails; no partial list is returned.
Result<std::vector<models::ScimGroup>> IdpServiceImpl::GetScimGroups(const Context& ctx) {
  auto rows = d_.scim_group_dao->ListAll(ctx);
  if (!rows) {
    log_->Warnf("scimGroupDao.ListAll failed: {}", rows.error());
    return Fail(rows.error());
  }
  std::vector<std::string> ids;
  for (const auto& g : *rows) ids.push_back(g.UniqueID);
  auto members = d_.scim_group_member_dao->GetByUpIDs(ctx, ids);
  if (!members) {
    log_->Warnf("scimGroupMemberDao.GetByUpIDs failed: {}", members.error());
    return Fail(members.error());
  }
  std::map<std::string, std::vector<std::string>, std::less<>> by_group;
  // A member's UpID holds the UniqueID of its group, not the GroupID. Rows (g1, u1), (g2, u2) and
  // (g1, u3) give g1 the list u1, u3 and g2 the list u2.
  for (const auto& m : *members) by_group[m.UpID].push_back(m.Value);
  std::vector<models::ScimGroup> out;
  for (const auto& g : *rows) {
    models::ScimGroup s;
    s.ID = g.UniqueID;
    s.GroupID = g.GroupID;
    s.ExternalID = g.ExternalID;
    s.DisplayName = g.DisplayName.String();
    s.CreatedAt = UnixSeconds(g.CreatedAt);
    s.UpdatedAt = UnixSeconds(g.UpdatedAt);
    // A group without members has no entry in the map and keeps ScimUserIds at its default. Using
    // find instead of the index operator avoids adding empty entries.
    if (auto it = by_group.find(g.UniqueID); it != by_group.end()) s.ScimUserIds = it->second;
    out.push_back(std::move(s));
  }
  return out;
}

// Copies the rows in the order the query gives them. The status is passed on as stored, without
// turning it into text as GetIdps does for a provider.
Result<std::vector<models::ScimUser>> IdpServiceImpl::GetScimUsers(const Context& ctx) {
  auto rows = d_.scim_user_dao->ListAll(ctx);
  if (!rows) {
    log_->Warnf("scimUserDao.ListAll failed: {}", rows.error());
    return Fail(rows.error());
  }
  std::vector<models::ScimUser> out;
  for (const auto& u : *rows) {
    models::ScimUser s;
    s.ID = u.UniqueID;
    s.UserID = u.UserID;
    s.ExternalID = u.ExternalID;
    s.Username = u.Username.String();
    s.Status = u.Status;
    s.CreatedAt = UnixSeconds(u.CreatedAt);
    s.UpdatedAt = UnixSeconds(u.UpdatedAt);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tavix::idp
