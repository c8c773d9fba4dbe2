// API records of the import operations: provisioning options, fetch and
// confirm requests, task progress and results, the listings of staged users,
// import logs and import runs, the safeguard and the profile master.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "data/apitypes/schema.h"

namespace tavix::models {

// The import options of one user source: the fields, types and keys of the
// stored import options, in their order.
struct ProvisionSettings {
  int64_t ActiveNewUser = 0;
  int64_t AllowExactMatch = 0;
  int64_t AllowPartialMatch = 0;
  int64_t ConfirmMatchUser = 0;
  int64_t ConfirmNewUser = 0;
  int64_t ConfirmPartialUser = 0;
  int64_t DelegateAuth = 0;
  int64_t ImportRuleAssignScope = 0;  // 0 added users only, 1 all users
  int64_t ModifyGroupBy = 0;          // 1 all users, 2 new users only
  int64_t ProfileMaster = 0;
  int64_t ReactivateDeactivatedUser = 0;
  int64_t ScheduleImport = 0;      // schedule code; -1 never
  std::string ScheduleImportType;  // "full_import" or "rule_import"
  int64_t SetTopGroup = 0;
  std::string QENUsernameFormat;  // "email" or an attribute name
  int64_t WhenDeactivated = 0;

  bool operator==(const ProvisionSettings&) const = default;

  TAVIX_API_RECORD(ProvisionSettings, TAVIX_FIELD(ActiveNewUser, "active_new_user"),
                   TAVIX_FIELD(AllowExactMatch, "allow_exact_match"),
                   TAVIX_FIELD(AllowPartialMatch, "allow_partial_match"),
                   TAVIX_FIELD(ConfirmMatchUser, "confirm_match_user"),
                   TAVIX_FIELD(ConfirmNewUser, "confirm_new_user"),
                   TAVIX_FIELD(ConfirmPartialUser, "confirm_partial_user"),
                   TAVIX_FIELD(DelegateAuth, "delegate_auth"),
                   TAVIX_FIELD(ImportRuleAssignScope, "import_rule_assign_scope"),
                   TAVIX_FIELD(ModifyGroupBy, "modify_group_by"),
                   TAVIX_FIELD(ProfileMaster, "profile_master"),
                   TAVIX_FIELD(ReactivateDeactivatedUser, "reactivate_deactivated_user"),
                   TAVIX_FIELD(ScheduleImport, "schedule_import"),
                   TAVIX_FIELD(ScheduleImportType, "schedule_import_type"),
                   TAVIX_FIELD(SetTopGroup, "set_top_group"),
                   TAVIX_FIELD(QENUsernameFormat, "qen_username_format"),
                   TAVIX_FIELD(WhenDeactivated, "when_deactivated"));
};

// Body of a fetch.
struct FetchParams {
  std::string ActorID;
  List<std::string> ExcludeIds;
  std::string ImportType;  // "full_import" or "rule_import"
  List<std::string> IncludeIds;
  Ref<ProvisionSettings> Options;
  std::string Trigger;

  TAVIX_API_RECORD(FetchParams, TAVIX_FIELD(ActorID, "actor_id"),
                   TAVIX_FIELD(ExcludeIds, "exclude_ids"), TAVIX_FIELD(ImportType, "import_type"),
                   TAVIX_FIELD(IncludeIds, "include_ids"), TAVIX_FIELD(Options, "options"),
                   TAVIX_FIELD(Trigger, "trigger"));
};

// A staged user bound to an existing user-platform user.
struct BindImportUser {
  std::string ImportUserID;
  std::string UserID;

  TAVIX_API_RECORD(BindImportUser, TAVIX_FIELD(ImportUserID, "import_user_id"),
                   TAVIX_FIELD(UserID, "user_id"));
};

// Body of a confirm, also built by the scheduled import.
struct ConfirmParams {
  std::string ActorID;
  bool AllMatchingUsers = false;
  bool AllUsers = false;
  List<Ref<BindImportUser>> BindUsers;
  List<std::string> ExcludeIds;
  std::string GroupID;
  List<std::string> IgnoreUsers;
  std::string ImportType;
  List<std::string> IncludeIds;
  List<std::string> NewUsers;
  Ref<ProvisionSettings> Options;  // null: the stored options of the source
  std::string TaskID;              // the running task this confirm continues
  std::string Trigger;             // "manual" or "auto"
  List<std::string> UpdateUsers;

  TAVIX_API_RECORD(ConfirmParams, TAVIX_FIELD(ActorID, "actor_id"),
                   TAVIX_FIELD(AllMatchingUsers, "all_matching_users"),
                   TAVIX_FIELD(AllUsers, "all_users"), TAVIX_FIELD(BindUsers, "bind_users"),
                   TAVIX_FIELD(ExcludeIds, "exclude_ids"), TAVIX_FIELD(GroupID, "group_id"),
                   TAVIX_FIELD(IgnoreUsers, "ignore_users"), TAVIX_FIELD(ImportType, "import_type"),
                   TAVIX_FIELD(IncludeIds, "include_ids"), TAVIX_FIELD(NewUsers, "new_users"),
                   TAVIX_FIELD(Options, "options"), TAVIX_FIELD(TaskID, "task_id"),
                   TAVIX_FIELD(Trigger, "trigger"), TAVIX_FIELD(UpdateUsers, "update_users"));
};

// The progress of an import task, kept in the cache while the task runs.
struct ImportTaskMeta {
  bool Confirm = false;  // confirms (true) or fetches (false)
  int64_t CreateFailed = 0;
  std::string Error;
  std::string ErrorCode;
  int64_t Failed = 0;
  bool Finished = false;
  int64_t New = 0;
  int64_t Progress = 0;
  int64_t Success = 0;
  std::string TaskID;
  int64_t Total = 0;
  int64_t Update = 0;
  int64_t UpdateFailed = 0;

  bool operator==(const ImportTaskMeta&) const = default;

  TAVIX_API_RECORD(ImportTaskMeta, TAVIX_FIELD(Confirm, "confirm"),
                   TAVIX_FIELD(CreateFailed, "create_failed"), TAVIX_FIELD(Error, "error"),
                   TAVIX_FIELD(ErrorCode, "error_code"), TAVIX_FIELD(Failed, "failed"),
                   TAVIX_FIELD(Finished, "finished"), TAVIX_FIELD(New, "new"),
                   TAVIX_FIELD(Progress, "progress"), TAVIX_FIELD(Success, "success"),
                   TAVIX_FIELD(TaskID, "task_id"), TAVIX_FIELD(Total, "total"),
                   TAVIX_FIELD(Update, "update"), TAVIX_FIELD(UpdateFailed, "update_failed"));
};

// The counters of a finished confirm.
struct ImportResult {
  int64_t CreateFailed = 0;
  DateTime CreatedAt;
  int64_t Failed = 0;
  int64_t IgnoreUsers = 0;
  int64_t MergeUsers = 0;
  int64_t NewUsers = 0;
  int64_t Success = 0;  // ignored plus merged plus created users
  std::string TaskID;
  int64_t UpdateUsers = 0;

  bool operator==(const ImportResult&) const = default;

  TAVIX_API_RECORD(ImportResult, TAVIX_FIELD(CreateFailed, "create_failed"),
                   TAVIX_FIELD(CreatedAt, "created_at"), TAVIX_FIELD(Failed, "failed"),
                   TAVIX_FIELD(IgnoreUsers, "ignore_users"), TAVIX_FIELD(MergeUsers, "merge_users"),
                   TAVIX_FIELD(NewUsers, "new_users"), TAVIX_FIELD(Success, "success"),
                   TAVIX_FIELD(TaskID, "task_id"), TAVIX_FIELD(UpdateUsers, "update_users"));
};

// The outcome for one user of a task; every key is left out when empty.
struct ImportResultUser {
  int64_t Action = 0;  // 1 new, 2 merge, 3 deactivate, 4 ignore, 5 update, 7 reactivate
  std::string Email;
  std::string FailMsg;  // empty on success
  std::string FirstName;
  std::string ImportUserID;
  std::string LastName;
  std::string ThirdUserID;
  std::string UserID;

  TAVIX_API_RECORD(ImportResultUser, TAVIX_FIELD(Action, "action", kOmitEmpty),
                   TAVIX_FIELD(Email, "email", kOmitEmpty),
                   TAVIX_FIELD(FailMsg, "fail_msg", kOmitEmpty),
                   TAVIX_FIELD(FirstName, "first_name", kOmitEmpty),
                   TAVIX_FIELD(ImportUserID, "import_user_id", kOmitEmpty),
                   TAVIX_FIELD(LastName, "last_name", kOmitEmpty),
                   TAVIX_FIELD(ThirdUserID, "third_user_id", kOmitEmpty),
                   TAVIX_FIELD(UserID, "user_id", kOmitEmpty));
};

// Filter of the staged-user listing; 0 and empty text filter nothing.
struct ImportSearchParams {
  std::string Key;
  int64_t MatchStatus = 0;
  int64_t Status = 0;

  TAVIX_API_RECORD(ImportSearchParams, TAVIX_FIELD(Key, "key"),
                   TAVIX_FIELD(MatchStatus, "match_status"), TAVIX_FIELD(Status, "status"));
};

// One staged user as listed.
struct ImportUserPageItem {
  int64_t Action = 0;
  Any Attribute;  // name to value
  int64_t CreatedAt = 0;
  std::string Email;
  std::string FirstName;
  Any GroupIds;  // array of text
  std::string ID;
  std::string LastName;
  int64_t MatchStatus = 0;  // 1 exact, 2 partial, 3 none, 4 bound
  Any MatchUser;            // the matched user-platform user, or null
  std::string MatchUserID;
  int64_t Status = 0;  // 1 pending, 2 applied, 3 ignored
  std::string ThirdPartyID;
  std::string Type;

  TAVIX_API_RECORD(ImportUserPageItem, TAVIX_FIELD(Action, "action"),
                   TAVIX_FIELD(Attribute, "attribute"), TAVIX_FIELD(CreatedAt, "created_at"),
                   TAVIX_FIELD(Email, "email"), TAVIX_FIELD(FirstName, "first_name"),
                   TAVIX_FIELD(GroupIds, "group_ids"), TAVIX_FIELD(ID, "id"),
                   TAVIX_FIELD(LastName, "last_name"), TAVIX_FIELD(MatchStatus, "match_status"),
                   TAVIX_FIELD(MatchUser, "match_user"), TAVIX_FIELD(MatchUserID, "match_user_id"),
                   TAVIX_FIELD(Status, "status"), TAVIX_FIELD(ThirdPartyID, "third_party_id"),
                   TAVIX_FIELD(Type, "type"));
};

// Filter of the import-log listing; 0 and empty text filter nothing.
struct ImportLogsParams {
  int64_t Action = 0;
  std::string Key;
  std::string RecordID;
  std::string Trigger;

  TAVIX_API_RECORD(ImportLogsParams, TAVIX_FIELD(Action, "action"), TAVIX_FIELD(Key, "key"),
                   TAVIX_FIELD(RecordID, "record_id"), TAVIX_FIELD(Trigger, "trigger"));
};

// One import log line as listed.
struct ImportLogPageItem {
  int64_t Action = 0;
  std::string Avatar;
  int64_t CreatedAt = 0;
  std::string Email;
  std::string FirstName;
  std::string ImportUserID;
  std::string LastName;
  std::string Msg;
  std::string RecordID;
  std::string Source;
  std::string Trigger;
  std::string UniqueID;
  std::string UserID;

  TAVIX_API_RECORD(ImportLogPageItem, TAVIX_FIELD(Action, "action"), TAVIX_FIELD(Avatar, "avatar"),
                   TAVIX_FIELD(CreatedAt, "created_at"), TAVIX_FIELD(Email, "email"),
                   TAVIX_FIELD(FirstName, "first_name"),
                   TAVIX_FIELD(ImportUserID, "import_user_id"), TAVIX_FIELD(LastName, "last_name"),
                   TAVIX_FIELD(Msg, "msg"), TAVIX_FIELD(RecordID, "record_id"),
                   TAVIX_FIELD(Source, "source"), TAVIX_FIELD(Trigger, "trigger"),
                   TAVIX_FIELD(UniqueID, "unique_id"), TAVIX_FIELD(UserID, "user_id"));
};

// Filter of the import-run listing; 0 and empty text filter nothing.
struct ImportRecordsParams {
  int64_t Status = 0;
  std::string Trigger;

  TAVIX_API_RECORD(ImportRecordsParams, TAVIX_FIELD(Status, "status"),
                   TAVIX_FIELD(Trigger, "trigger"));
};

// One import run as listed.
struct ImportRecordPageItem {
  int64_t CreatedAt = 0;
  int64_t DeactivateUserNum = 0;
  std::string ErrorMsg;
  int64_t IgnoreUserNum = 0;
  int64_t MergeUserNum = 0;
  int64_t NewUserNum = 0;
  int64_t OverImportNum = 0;
  std::string Source;
  int64_t Status = 0;  // 1 running, 2 failed, 3 done
  int64_t Step = 0;
  std::string Trigger;
  std::string UniqueID;
  int64_t UpdateUserNum = 0;

  TAVIX_API_RECORD(ImportRecordPageItem, TAVIX_FIELD(CreatedAt, "created_at"),
                   TAVIX_FIELD(DeactivateUserNum, "deactivate_user_num"),
                   TAVIX_FIELD(ErrorMsg, "error_msg"),
                   TAVIX_FIELD(IgnoreUserNum, "ignore_user_num"),
                   TAVIX_FIELD(MergeUserNum, "merge_user_num"),
                   TAVIX_FIELD(NewUserNum, "new_user_num"),
                   TAVIX_FIELD(OverImportNum, "over_import_num"), TAVIX_FIELD(Source, "source"),
                   TAVIX_FIELD(Status, "status"), TAVIX_FIELD(Step, "step"),
                   TAVIX_FIELD(Trigger, "trigger"), TAVIX_FIELD(UniqueID, "unique_id"),
                   TAVIX_FIELD(UpdateUserNum, "update_user_num"));
};

struct ImportUndoIgnoreParams {
  bool All = false;
  List<std::string> Users;

  TAVIX_API_RECORD(ImportUndoIgnoreParams, TAVIX_FIELD(All, "all"), TAVIX_FIELD(Users, "users"));
};

// The deactivation safeguard of imports. A field is unset only in a request
// body that lacks its key.
struct Safeguard {
  std::optional<int64_t> Status;    // 1 on, 0 off
  std::optional<double> Threshold;  // share of users an import may deactivate

  TAVIX_API_RECORD(Safeguard, TAVIX_FIELD(Status, "status"), TAVIX_FIELD(Threshold, "threshold"));
};

// The profile master that imported, SCIM and SSO users are attached to. Its
// keys are also a stored format.
struct ProfileMasterInfo {
  int64_t DelegateAuth = 0;
  std::string ID;    // the directory's registration id
  std::string Name;  // the directory kind or its display name
  int64_t Status = 0;

  TAVIX_API_RECORD(ProfileMasterInfo, TAVIX_FIELD(DelegateAuth, "delegate_auth"),
                   TAVIX_FIELD(ID, "id"), TAVIX_FIELD(Name, "name"), TAVIX_FIELD(Status, "status"));
};

}  // namespace tavix::models
