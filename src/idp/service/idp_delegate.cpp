// LDAP delegated log-in: the password checked by a bind to the directory,
// the user's account found, activated or created on the user platform.
#include <nlohmann/json.hpp>

#include "data/define/enums.h"
#include "frame/cfgs/config_keys.h"
#include "frame/cfgs/local_configs_json.h"
#include "idp/service/idp_service_impl.h"
#include "importer/import_service.h"
#include "lib/errors/errs.h"

namespace tavix::idp {
namespace {

constexpr std::string_view kCodeDisabled = "CODE_DIRECTORY_IDP_DISABLED";
constexpr std::string_view kCodeDelegateDisabled = "CODE_DIRECTORY_U_DELEGATE_AUTH_DISABLED";
constexpr std::string_view kCodeInvalidCredentials = "CODE_DIRECTORY_INVALID_CREDENTIALS";
constexpr std::string_view kCodeDeactivated = "CODE_DIRECTORY_U_LDAP_DEACTIVATED";

}  // namespace

// The refusals run first and the directory is asked to check the password last: VQS switched off,
// a failed configuration read, delegation switched off or an empty password ends the login before
// DelegateAuth is called. What that call returns, not the typed name, goes to
// CreateLdapAccountIfNecessary, whose user id becomes the answer.
Result<models::LdapDelegateLoginResp> IdpServiceImpl::DelegateAuthorizeLogin(
    const Context& ctx, const models::LdapDelegateReq& req) {
  auto vqs = d_.env_manager->IsVQSEnabled(ctx);
  if (!vqs) return Fail(vqs.error());
  if (!*vqs) return Fail(errs::NewErrorByMsg(kCodeDisabled, ""));
  // The configuration's content is not used here; a failed read ends the login.
  if (auto base = d_.directory_service->GetLdapBaseConfig(ctx); !base) {
    return Fail(base.error());
  }
  auto settings = d_.import_service->GetLastProvisionSettings(ctx);
  if (!settings) return Fail(settings.error());
  if (settings->DelegateAuth == 0) return Fail(errs::NewErrorByMsg(kCodeDelegateDisabled, ""));
  // A bind with a name and no password is an unauthenticated bind, which
  // many servers accept: it proves nothing.
  if (req.Password.empty()) {
    return Fail(errs::NewErrorByMsg(kCodeInvalidCredentials, "invalid ldap credentials"));
  }
  auto user = d_.directory_service->DelegateAuth(ctx, req.Username, req.Password, true);
  if (!user) return Fail(user.error());
  auto id = CreateLdapAccountIfNecessary(ctx, *user);
  if (!id) return Fail(id.error());
  models::LdapDelegateLoginResp resp;
  resp.UserID = std::move(*id);
  return resp;
}

// Reads the record and, when it is missing or has no Info, asks the import service once and reads
// again. An error of the first read is returned at once, before the import service is asked for
// anything.
Result<model::ProfileMasterInfo> IdpServiceImpl::StoredPmInfo(const Context& ctx) {
  model::ProfileMasterInfo pm;
  auto read = cfgs::GetJson(*d_.cfg, cfgs::kIdpPmInfo, pm);
  if (!read) return Fail(read.error());
  if (*read && pm.Info) return pm;
  // Nothing stored yet: the import engine works it out and stores it.
  (void)d_.import_service->GetPmInfo(ctx, "");
  // The result of GetPmInfo is dropped, so this second read decides: if the engine stored nothing,
  // the record is still missing and the caller gets the deactivated code.
  read = cfgs::GetJson(*d_.cfg, cfgs::kIdpPmInfo, pm);
  if (!read) return Fail(read.error());
  if (!*read || !pm.Info) {
    return Fail(errs::NewErrorByMsg(kCodeDeactivated, "directory not activated"));
  }
  return pm;
}

// Looks the account up by mail address. A hit is activated if needed and its id returned; a miss
// goes through AddUser and then the profile master update, and the id is returned when both
// succeed.
Result<std::string> IdpServiceImpl::CreateLdapAccountIfNecessary(const Context& ctx,
                                                                 const model::LdapUser& ldap_user) {
  auto found = UserByEmail(ldap_user.Email);
  if (log_->Enabled(log::Level::kDebug)) {
    const nlohmann::json identity = {{"email", ldap_user.Email},
                                     {"first_name", ldap_user.FirstName},
                                     {"last_name", ldap_user.LastName},
                                     {"dn", ldap_user.DN}};
    // The lookup's error is returned after this log, so found is tested before it is dereferenced.
    // The replace handler keeps dump from throwing when the directory's values are not valid
    // UTF-8.
    log_->Debugf("ldap account check exists: {}, identity: {}, user: {}",
                 found && found->has_value(),
                 identity.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                 found && found->has_value() ? models::EncodeJSON(**found).value_or("{}") : "null");
  }
  if (!found) return Fail(found.error());
  if (*found) {
    if (auto s = ActivateIfNeeded(**found); !s) return Fail(s.error());
    return (*found)->UserId;
  }
  auto pm = StoredPmInfo(ctx);
  if (!pm) return Fail(pm.error());
  model::ActorData actor;
  actor.Type = "directory";
  model::AddUserParams params;
  params.FirstName = ldap_user.FirstName;
  params.LastName = ldap_user.LastName;
  params.UserEmail = ldap_user.Email;
  params.Source = std::string(define::GetSourceKey(pm->Source));
  params.PmID = pm->Info->ID;
  auto added = Proxy().AddUser(actor, params);
  if (!added) return Fail(added.error());
  // The call can succeed and still carry no user; reading UserId then would dereference an empty
  // value.
  if (!*added) return Fail("add user: the platform answered no user");
  const std::string id = (*added)->UserId;
  model::UpdateUsersPMParams attach;
  attach.PmID = pm->Info->ID;
  attach.UserIDs = std::vector<std::string>{id};
  if (auto s = Proxy().UpdateUsersProfileMaster(attach); !s) {
    log_->Warnf("UpdateUsersProfileMaster failed {}", s.error());
    return Fail(s.error());
  }
  return id;
}

}  // namespace tavix::idp
