// The SCIM User resource: one `scim_user` row per pushed user, mirrored into
// a user-platform user that is created or matched by e-mail, activated and
// deactivated with the row, renamed, given the platform groups of its SCIM
// groups and attached to the profile master. A delete deactivates the
// platform user; none is ever deleted here.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "data/dao/idp_dao.h"
#include "data/platform/profile_master.h"
#include "frame/cfgs/local_configs.h"
#include "gateway/strategy/strategy_manager.h"
#include "idp/scim/resource_handle.h"
#include "lib/log/logger.h"

namespace tavix::scim {

// The profile master SCIM users are attached to, as the import engine
// answers it (and stores it under "idp.pm_info").
using PmInfoSource = std::function<Result<model::ProfileMasterInfo>(const Context&)>;
// Assigns the console's resources to a platform user just created; reports
// its own failures.
using AutoAssign = std::function<void(const Context&, const std::string& user_id)>;

struct UserHandleDeps {
  log::LoggerPtr logger;
  std::shared_ptr<cfgs::LocalConfigs> cfg;
  std::shared_ptr<dao::ScimGroupDao> scim_group_dao;
  std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager;
  std::shared_ptr<dao::ScimUserDao> scim_user_dao;
  std::shared_ptr<dao::ScimGroupMemberDao> scim_group_member_dao;
  PmInfoSource get_pm_info;
  AutoAssign auto_assign;  // may be empty
};

// Builds the handler; it asks for the profile-master information once (and
// only logs the outcome).
std::unique_ptr<ResourceHandle> NewUserResourceTypeHandle(UserHandleDeps deps);

}  // namespace tavix::scim
