// The strategy of the local user platform: group mirroring, shadow mode and
// the cloud-only notices do not apply; import rules change the groups of
// existing users only when the newest import settings say so.
#include <fmt/format.h>

#include "frame/env/env_manager.h"
#include "gateway/strategy/import_strategies.h"

namespace tavix::gateway {
namespace {

// The one scope that lets import rules change the groups of existing users. Any other value,
// including the 0 used when no settings are stored, leaves those groups alone.
constexpr int64_t kAssignScopeAllUsers = 1;

class qrvImportStrategy final : public ClientStrategy {
 public:
  // The base is initialised before the members, so *client is read while the pointer still owns
  // the client. The move into qrv_client_ then transfers only ownership; the client stays at its
  // address and the base's reference remains valid.
  qrvImportStrategy(std::unique_ptr<QRVClient> client, std::shared_ptr<cfgs::LocalConfigs> cfg,
                    log::LoggerPtr logger, std::shared_ptr<dao::ImportSettingsDao> import_settings)
      : ClientStrategy(*client),
        qrv_client_(std::move(client)),
        cfg_(std::move(cfg)),
        log_(std::move(logger)),
        import_settings_(std::move(import_settings)) {}

  // The scope decides before the lists do. With scope 0 the answer is false whatever the lists
  // hold; with scope 1, ["a","b"] against ["b","a"] is false and against ["a","c"] is true.
  // Unreadable settings are an error, not a "no".
  Result<bool> NeedUpdateUserGroups(const StringList& new_ids, const StringList& old_ids) override {
    auto scope = GetImportRuleAssignScope();
    if (!scope) return Fail(scope.error());
    // The level is tested first so that the two id lists are turned into text only when the line
    // is written.
    if (log_->Enabled(log::Level::kDebug)) {
      log_->Debugf("[NeedUpdateUserGroups] importRuleAssignScope: {}, newIds: {}, oldIds: {}",
                   *scope, ListText(new_ids), ListText(old_ids));
    }
    if (*scope != kAssignScopeAllUsers) return false;
    return GroupListsDiffer(new_ids, old_ids);
  }

  // A bool cannot carry the error, so unreadable settings count as "not allowed" here, while
  // NeedUpdateUserGroups reports them.
  bool AllowUpdateUserGroups() override {
    auto scope = GetImportRuleAssignScope();
    return scope && *scope == kAssignScopeAllUsers;
  }

  // The invitation link is fetched first, so its failure is returned before the domain is looked
  // at. A refused domain comes back as an error too.
  Result<std::string> GetSsoLoginLink(const std::string& user_id,
                                      const models::IdpDetail& idp) override {
    auto link = qrv_client_->GetInvitationLink(user_id);
    if (!link) return Fail(link.error());
    return SsoAppLink(idp.Domain, *link);
  }

  Status CheckImportPermission(const Context&) override { return Ok(); }
  Maybe<model::SaveImportGroupResult> SaveImportGroup(
      const Context&, const model::ImportDataSourceQuery&) override {
    return std::nullopt;
  }
  // An empty change tells callers to add and remove nothing; on this platform UpdateUserGroups
  // passes on the whole list instead of a difference.
  Result<GroupsChange> CalculateUserGroupsChange(const Context&, const std::string&,
                                                 const StringList&) override {
    return GroupsChange{};
  }
  std::string GetMergedLocalGroupName(const std::string& name) override { return name; }
  Status SystemIdpScopeSelected(const Context&) override { return Ok(); }
  std::string GetStrategyType() override { return std::string(env::kQrv); }
  Maybe<model::QRVGroup> GetRootUserGroup(const Context&) override {
    return qrv_client_->GetRootUserGroup();
  }
  // The platform sets the whole list itself.
  Status UpdateUserGroups(const Context&, const model::UpdateUserGroupParams& params) override {
    return qrv_client_->UpdateUserGroups(params);
  }

 private:
  // The newest import settings' assign scope, read afresh; 0 without a row.
  Result<int64_t> GetImportRuleAssignScope() {
    // Two levels are checked: a failed read is passed on as an error, while a successful read
    // without a row gives 0. As nothing is cached, two calls in a row may see different settings.
    auto last = import_settings_->GetLast();
    if (!last) return Fail(last.error());
    if (!*last) return 0;
    return (*last)->Options.ImportRuleAssignScope;
  }

  // Owns the client that the base class refers to, so it must not be reset or replaced while the
  // strategy lives.
  std::unique_ptr<QRVClient> qrv_client_;
  std::shared_ptr<cfgs::LocalConfigs> cfg_;
  log::LoggerPtr log_;
  std::shared_ptr<dao::ImportSettingsDao> import_settings_;
};

}  // namespace

// The way to create the strategy from outside, as its class is local to this source. No settings
// are read and no request is made here.
std::unique_ptr<ServiceStrategy> NewQRVImportStrategy(
    std::unique_ptr<QRVClient> client, std::shared_ptr<cfgs::LocalConfigs> cfg,
    log::LoggerPtr logger, std::shared_ptr<dao::ImportSettingsDao> import_settings) {
  return std::make_unique<qrvImportStrategy>(std::move(client), std::move(cfg), std::move(logger),
                                             std::move(import_settings));
}

}  // namespace tavix::gateway
