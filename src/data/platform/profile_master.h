// The profile master and the requests that attach users to it and change
// their attributes and life cycle through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "data/apitypes/import.h"
#include "data/platform/codec.h"

namespace tavix::model {

// Attaches users to a profile master or detaches them.
struct UpdateUsersPMParams {
  std::string PmID;
  std::string PmName;
  // Independent of UserIDs as far as this record goes: no check here ties the two together.
  bool ClearAll = false;
  models::List<std::string> UserIDs;

  bool operator==(const UpdateUsersPMParams&) const = default;
  // A new member needs its own entry in this table to take part in the JSON form, while the
  // defaulted equality picks it up by itself. The same holds for the records below that have both.
  TAVIX_API_RECORD(UpdateUsersPMParams, TAVIX_FIELD(PmID, "pm_id"), TAVIX_FIELD(PmName, "pm_name"),
                   TAVIX_FIELD(ClearAll, "clear_all"), TAVIX_FIELD(UserIDs, "user_ids"));
};

// The profile master users are attached to: the API record's keys at the top
// level (none when it is unset), then the user source. Kept in the local
// settings, so the keys are a stored format.
struct ProfileMasterInfo {
  models::Ref<models::ProfileMasterInfo> Info;
  // Stored as its number through the enumeration codec of codec.h, so renumbering the enumerators
  // would change the meaning of settings already saved.
  define::ImportUserSource Source = define::ImportUserSource::kQen;

  bool operator==(const ProfileMasterInfo&) const = default;
  // The key of Info is empty because its fields are spread beside "source"; a field of the API
  // record with that same key would clash with this one.
  TAVIX_API_RECORD(ProfileMasterInfo, TAVIX_FIELD(Info, "", models::kEmbedded),
                   TAVIX_FIELD(Source, "source"));
};

struct PMUserAttribute {
  std::string UserID;
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string Alias;
  std::string AvatarUrl;
  // A Ref rather than a plain number, so an unset time can be told from the value 0.
  models::Ref<int64_t> OnboardTime;
  std::string MobilePhone;
  std::string EmployeeNumber;
  // The full list, the additions and the removals are separate keys, and nothing in the record
  // stops a request from filling more than one. An unset List is also distinct from an empty one.
  models::List<std::string> GroupIds;
  models::List<std::string> AddGroupIds;
  models::List<std::string> RemoveGroupIds;

  bool operator==(const PMUserAttribute&) const = default;
  TAVIX_API_RECORD(PMUserAttribute, TAVIX_FIELD(UserID, "user_id"), TAVIX_FIELD(Email, "email"),
                   TAVIX_FIELD(FirstName, "first_name"), TAVIX_FIELD(LastName, "last_name"),
                   TAVIX_FIELD(Alias, "alias"), TAVIX_FIELD(AvatarUrl, "avatar_url"),
                   TAVIX_FIELD(OnboardTime, "onboard_time"),
                   TAVIX_FIELD(MobilePhone, "mobile_phone"),
                   TAVIX_FIELD(EmployeeNumber, "employee_number"),
                   TAVIX_FIELD(GroupIds, "group_ids"), TAVIX_FIELD(AddGroupIds, "add_group_ids"),
                   TAVIX_FIELD(RemoveGroupIds, "remove_group_ids"));
};

struct ProfileMasterUpdateUsersAttributeParams {
  std::string TaskId;
  std::string PmID;
  std::string PmName;
  std::string ActorID;
  // One request carries many users, each with its own attributes; the task, profile master and
  // actor fields are given once for the whole batch.
  models::List<PMUserAttribute> Users;
  bool UpdateOwner = false;

  TAVIX_API_RECORD(ProfileMasterUpdateUsersAttributeParams, TAVIX_FIELD(TaskId, "task_id"),
                   TAVIX_FIELD(PmID, "pm_id"), TAVIX_FIELD(PmName, "pm_name"),
                   TAVIX_FIELD(ActorID, "actor_id"), TAVIX_FIELD(Users, "users"),
                   TAVIX_FIELD(UpdateOwner, "update_owner"));
};

// The life-cycle operations (LifeCycleOps).
inline constexpr std::string_view kLifeCycleActivate = "activate";
// Both texts are values of the "operation" key, so their spelling is part of the request format.
inline constexpr std::string_view kLifeCycleDeactivate = "deactivate";

struct ProfileMasterUpdateUsersLifecycleParams {
  std::string PmID;
  std::string PmName;
  std::string TaskId;
  models::List<std::string> UserIDs;
  // A plain string that the record does not check, so the caller has to set one of the two
  // constants; the default is empty.
  std::string Operation;  // kLifeCycleActivate or kLifeCycleDeactivate

  TAVIX_API_RECORD(ProfileMasterUpdateUsersLifecycleParams, TAVIX_FIELD(PmID, "pm_id"),
                   TAVIX_FIELD(PmName, "pm_name"), TAVIX_FIELD(TaskId, "task_id"),
                   TAVIX_FIELD(UserIDs, "user_ids"), TAVIX_FIELD(Operation, "operation"));
};

struct ProfileMasterUpdateFailureResult {
  std::string UserID;
  std::string ErrorMsg;

  bool operator==(const ProfileMasterUpdateFailureResult&) const = default;
  TAVIX_API_RECORD(ProfileMasterUpdateFailureResult, TAVIX_FIELD(UserID, "user_id"),
                   TAVIX_FIELD(ErrorMsg, "error_msg"));
};

// Successes and failures stand side by side, so one answer can describe a batch that was only
// partly applied. TaskID here and TaskId in the attribute request differ in spelling but share the
// key "task_id".
struct ProfileMasterUpdateUserResult {
  std::string TaskID;
  models::List<std::string> SuccessUserIDs;
  // Each entry pairs a user id with its own message, so users of one batch can fail for different
  // reasons.
  models::List<ProfileMasterUpdateFailureResult> Failures;

  bool operator==(const ProfileMasterUpdateUserResult&) const = default;
  TAVIX_API_RECORD(ProfileMasterUpdateUserResult, TAVIX_FIELD(TaskID, "task_id"),
                   TAVIX_FIELD(SuccessUserIDs, "success_user_ids"),
                   TAVIX_FIELD(Failures, "failures"));
};

}  // namespace tavix::model
