// The field tables of this folder's records, built once here.

#include "data/platform/groups.h"
#include "data/platform/paging.h"
#include "data/platform/profile_master.h"
#include "data/platform/resources.h"
#include "data/platform/system.h"
#include "data/platform/system_log.h"
#include "data/platform/transfer.h"
#include "data/platform/users.h"

namespace tavix::model {

// Instantiates the field tables for records whose headers only declare them, so each table has a
// single home instead of being rebuilt wherever a header is included. There is no run-time logic
// here. From the resource records on, the lines follow the order of the includes and, within a
// header, the order of declaration, which makes a missing record easy to spot.
TAVIX_API_SCHEMA(QRVGroup);
TAVIX_API_SCHEMA(CreateGroupParam);
TAVIX_API_SCHEMA(UpdateUserGroupParams);
TAVIX_API_SCHEMA(ServiceUserInGroup);
TAVIX_API_SCHEMA(SaveImportGroupResult);
TAVIX_API_SCHEMA(PageResult);
TAVIX_API_SCHEMA(PageQuery);
TAVIX_API_SCHEMA(NextPager);
TAVIX_API_SCHEMA(UpdateUsersPMParams);
TAVIX_API_SCHEMA(ProfileMasterInfo);
TAVIX_API_SCHEMA(PMUserAttribute);
TAVIX_API_SCHEMA(ProfileMasterUpdateUsersAttributeParams);
TAVIX_API_SCHEMA(ProfileMasterUpdateUsersLifecycleParams);
TAVIX_API_SCHEMA(ProfileMasterUpdateFailureResult);
TAVIX_API_SCHEMA(ProfileMasterUpdateUserResult);
TAVIX_API_SCHEMA(AssignmentsParams);
TAVIX_API_SCHEMA(Subject);
TAVIX_API_SCHEMA(AssignmentResource);
TAVIX_API_SCHEMA(AssignmentsResult);
TAVIX_API_SCHEMA(HubInfoBo);
TAVIX_API_SCHEMA(DirectoryImportStats);
// Unqualified, this names the record of this namespace, not the models::SystemStatus that ToAPI()
// returns.
TAVIX_API_SCHEMA(SystemStatus);
TAVIX_API_SCHEMA(Entity);
TAVIX_API_SCHEMA(Event);
TAVIX_API_SCHEMA(Authentication);
TAVIX_API_SCHEMA(SystemLog);
TAVIX_API_SCHEMA(ImportUserDTO);
TAVIX_API_SCHEMA(ImportGroupDTO);
TAVIX_API_SCHEMA(ImportDataSourceQuery);
TAVIX_API_SCHEMA(ImportUserQuery);
TAVIX_API_SCHEMA(ImportLogQuery);
TAVIX_API_SCHEMA(ImportRecordQuery);
TAVIX_API_SCHEMA(ThresholdRes);
TAVIX_API_SCHEMA(User);
// Composed over PageResult, yet it takes the same line as a flat record. Roles has none because it
// declares no field table.
TAVIX_API_SCHEMA(UserList);
TAVIX_API_SCHEMA(Role);
TAVIX_API_SCHEMA(SimpleUserQueryParams);
TAVIX_API_SCHEMA(GenerateUserCredential);
TAVIX_API_SCHEMA(ActorData);
TAVIX_API_SCHEMA(UserRGPParams);
TAVIX_API_SCHEMA(AddUserParams);
TAVIX_API_SCHEMA(UpdateUserParams);
TAVIX_API_SCHEMA(BatchAddUser);
TAVIX_API_SCHEMA(BatchAddUserParams);
TAVIX_API_SCHEMA(BatchAddUserResult);

}  // namespace tavix::model
