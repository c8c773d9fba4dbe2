// The SCIM bookkeeping of the identity provider (the last-sync time, the
// first-use reports, the last-used time) and the automatic assignment of the
// console's Wi-Fi and VPN resources to the users created for it.
#include "frame/cfgs/config_keys.h"
#include "frame/metadata/request_context.h"
#include "idp/service/idp_service_impl.h"

namespace tavix::idp {
namespace {

constexpr std::string_view kTopicDirectorySetuped = "directory.setuped";

}  // namespace

Status IdpServiceImpl::UpdateIdpLastSyncTime(const Context& ctx) {
  auto row = d_.idp_dao->GetLast(ctx);
  if (!row) return Fail(row.error());
  if (!*row) {
    log_->Warnf("UpdateIdpLastSyncTime, idp not found");
    return Fail("idp not found");
  }
  // Zero marks a provider that has never synced. The topic is published before the time is stored,
  // so if the update below fails, the next call publishes it again.
  if ((*row)->LastSyncTime == 0) {
    d_.event_bus->Publish(kTopicDirectorySetuped);
    log_->Infof("UpdateIdpLastSyncTime, first update last sync time");
  }
  return d_.idp_dao->UpdateLastSyncTime(ctx);
}

Status IdpServiceImpl::UpdateIdpLastSyncAt(const Context& ctx) {
  if (auto s = UpdateIdpLastSyncTime(ctx); !s) {
    log_->Warnf("UpdateIdpLastSyncAndUsedTime, failed to update last sync time: {}", s.error());
    return s;
  }
  // Read again because the update above changed the stored time, and the log line is to show the
  // new one.
  auto row = d_.idp_dao->GetLast(ctx);
  if (!row) return Fail(row.error());
  if (!*row) {
    log_->Warnf("UpdateIdpLastSyncAndUsedTime, idp not found");
    return Fail("idp not found");
  }
  log_->Infof("UpdateIdpLastSyncAndUsedTime, last sync time: {}", (*row)->LastSyncTime);
  auto used = d_.cfg->GetDefInt64(cfgs::kIdpScimLastUsedAt, 0);
  if (!used) return Fail(used.error());
  // Zero, also the default for a missing setting, means first use. This method does not write the
  // setting itself, so the report repeats on later calls until UpdateIdpLastSyncAndUsedTime has
  // stored a time. A failed call to the peer is only logged, and the system event is still posted.
  if (*used == 0) {
    models::LdapImplStringType kind((*row)->TransferSystemKeyToLdapImpl());
    if (auto s = Proxy().UserIdPSyncStarted(ctx, kind); !s) {
      log_->Warnf("UpdateIdpLastSyncAndUsedTime, failed to call rpc user_idpSyncStarted: {}",
                  s.error());
    }
    d_.system_log->ToBuilder()
        .Tag(std::string(systemlog::kTagDirectory))
        .EventType(std::string(systemlog::kEventSetup))
        .ActorUserByID(metadata::GetUserID(ctx))
        .Target(model::Entity{.Type = "idp", .DisplayName = "idp"})
        .EventSuccess()
        .Post();
  }
  return Ok();
}

Status IdpServiceImpl::UpdateIdpLastSyncAndUsedTime(const Context& ctx) {
  // Must run before the setting is written below: it looks for a zero there to detect the first
  // use, and writing first would suppress that report.
  if (auto s = UpdateIdpLastSyncAt(ctx); !s) {
    log_->Warnf("UpdateIdpLastSyncAndUsedTime, failed to update last sync time: {}", s.error());
    return s;
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(d_.clock->Now().time_since_epoch());
  return d_.cfg->SetInt64(cfgs::kIdpScimLastUsedAt, now.count());
}

// Does nothing and succeeds when VQS is enabled, when no provider is stored or when its
// AutoAssignResource is not 1.
Status IdpServiceImpl::AutoAssignResource(const Context& ctx, std::string_view user_id) {
  auto vqs = d_.env_manager->IsVQSEnabled(Context::Background());
  if (!vqs) return Fail(vqs.error());
  if (*vqs) return Ok();
  auto row = d_.idp_dao->GetLast(ctx);
  if (!row) return Fail(row.error());
  if (!*row || (*row)->AutoAssignResource != 1) return Ok();
  const std::string user(user_id);
  log_->Infof("[AutoAssignResource] user {}", user);
  auto listed = Proxy().ListResources("user", user, {"wifi", "vpn"});
  if (!listed) return Fail(listed.error());
  if (!*listed) return Ok();
  using Resources = models::List<model::AssignmentResource>;
  const std::pair<std::string_view, const Resources*> kinds[] = {{"wifi", &(*listed)->Wifi},
                                                                 {"vpn", &(*listed)->Vpn}};
  // Wi-Fi is assigned before VPN, one request per kind. A failure ends the loop, so a Wi-Fi error
  // leaves VPN unassigned, while a VPN error leaves the Wi-Fi assignment in place.
  for (const auto& [type, list] : kinds) {
    // A null or empty list is skipped, so no request goes out without ids.
    if (!*list || (*list)->empty()) continue;
    model::AssignmentsParams params;
    params.ResourceType = std::string(type);
    // Creates the empty list first, as the loop below writes through it.
    params.ResourceIds.emplace();
    for (const auto& r : **list) params.ResourceIds->push_back(r.UniqueId);
    if (auto s = Proxy().AssignResourcesToSubject("", "user", user, params); !s) {
      return Fail(s.error());
    }
  }
  return Ok();
}

}  // namespace tavix::idp
