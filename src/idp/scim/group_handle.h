// The SCIM Group resource: one `scim_group` row per pushed group, mirrored
// into a user-platform group (created, or adopted by name), and one
// `scim_group_member` row per member, mirrored into that group's members.
// Changes of groups run one at a time.
#pragma once

#include <memory>

#include "data/dao/idp_dao.h"
#include "frame/cfgs/local_configs.h"
#include "gateway/strategy/strategy_manager.h"
#include "idp/scim/resource_handle.h"
#include "lib/log/logger.h"

namespace tavix::scim {

struct GroupHandleDeps {
  log::LoggerPtr logger;
  std::shared_ptr<cfgs::LocalConfigs> cfg;
  std::shared_ptr<dao::ScimGroupDao> scim_group_dao;
  std::shared_ptr<dao::ScimUserDao> scim_user_dao;
  std::shared_ptr<dao::ScimGroupMemberDao> scim_group_member_dao;
  std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager;
};

std::unique_ptr<ResourceHandle> NewGroupResourceTypeHandle(GroupHandleDeps deps);

}  // namespace tavix::scim
