// Users of the user platform, their roles, and the requests that create and
// change them. These are a peer's wire records: the keys are what the user
// platform sends and expects.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data/platform/codec.h"
#include "data/platform/paging.h"
#include "data/platform/system_log.h"

namespace tavix::model {

// A user of the user platform.
struct User {
  std::string UserId;
  std::string FirstName;
  std::string LastName;
  std::string Alias;
  std::string Name;       // display name
  std::string Email;      // sign-in e-mail
  std::string UserEmail;  // contact e-mail
  std::string EmailStatus;
  std::string Phone;
  std::string AvatarRelativePath;
  std::string Status;  // the platform's account state
  std::string SsoAccount;
  std::string SsoUuid;
  std::string QENSsoId;
  models::List<std::string> Scopes;
  std::string Avatar;
  std::string PmID;  // profile master the user is attached to
  models::Ref<bool> AllowDirectoryUpdateAttributes;

  // The user as a system-log entity: type "user", its id and display name.
  Entity GetSystemlogEntity() const;

  bool operator==(const User&) const = default;
  TAVIX_API_RECORD(
      User, TAVIX_FIELD(UserId, "unique_id"), TAVIX_FIELD(FirstName, "first_name"),
      TAVIX_FIELD(LastName, "last_name"), TAVIX_FIELD(Alias, "alias"),
      TAVIX_FIELD(Name, "full_name"), TAVIX_FIELD(Email, "email"),
      TAVIX_FIELD(UserEmail, "user_email"), TAVIX_FIELD(EmailStatus, "email_status"),
      TAVIX_FIELD(Phone, "phone"), TAVIX_FIELD(AvatarRelativePath, "avatar_relative_path"),
      TAVIX_FIELD(Status, "status"), TAVIX_FIELD(SsoAccount, "sso_account"),
      TAVIX_FIELD(SsoUuid, "sso_uuid"), TAVIX_FIELD(QENSsoId, "qen_sso_id"),
      TAVIX_FIELD(Scopes, "scopes"), TAVIX_FIELD(Avatar, "avatar"), TAVIX_FIELD(PmID, "pm_id"),
      TAVIX_FIELD(AllowDirectoryUpdateAttributes, "allow_directory_update_attributes"));
};

// One page of users: the page keys at the top level, then the users.
struct UserList : PageResult {
  int64_t LastModified = 0;
  models::List<User> Users;

  bool operator==(const UserList&) const = default;
  TAVIX_API_COMPOSED(UserList, PageResult, TAVIX_FIELD(LastModified, "update_time"),
                     TAVIX_FIELD(Users, "users"));
};

struct Role {
  std::string UniqueId;
  std::string Name;
  bool SystemRole = false;
  std::string SystemKey;
  int64_t Level = 0;
  Time CreateTime;
  Time UpdateTime;
  models::Ref<bool> IsPrivate;

  bool operator==(const Role&) const = default;
  TAVIX_API_RECORD(Role, TAVIX_FIELD(UniqueId, "unique_id"), TAVIX_FIELD(Name, "name"),
                   TAVIX_FIELD(SystemRole, "system_role"), TAVIX_FIELD(SystemKey, "system_key"),
                   TAVIX_FIELD(Level, "level"), TAVIX_FIELD(CreateTime, "create_time"),
                   TAVIX_FIELD(UpdateTime, "update_time"), TAVIX_FIELD(IsPrivate, "is_private"));
};

// The roles of a user, written as a JSON array.
struct Roles : std::vector<Role> {
  using std::vector<Role>::vector;
  // True when the first role is the owner's.
  bool IsOwner() const;
  // The first role, if any.
  std::optional<Role> Single() const;
};

struct SimpleUserQueryParams {
  models::List<std::string> UserIds;
  bool AllUsers = false;

  TAVIX_API_RECORD(SimpleUserQueryParams, TAVIX_FIELD(UserIds, "user_ids"),
                   TAVIX_FIELD(AllUsers, "all_users"));
};

// The answer of the platform's credential request.
struct GenerateUserCredential {
  std::string Code;  // omitted when empty
  std::string HubEndpoint;
  std::string ID;  // omitted when empty

  TAVIX_API_RECORD(GenerateUserCredential, TAVIX_FIELD(Code, "code", models::kOmitEmpty),
                   TAVIX_FIELD(HubEndpoint, "hub_endpoint"),
                   TAVIX_FIELD(ID, "id", models::kOmitEmpty));
};

// Who acts in a platform call.
struct ActorData {
  std::string Type;  // the SCIM service sends "directory"
  std::optional<utils::Meta> Meta;

  TAVIX_API_RECORD(ActorData, TAVIX_FIELD(Type, "type"), TAVIX_FIELD(Meta, "meta"));
};

// Roles, groups and permissions of a user.
struct UserRGPParams {
  models::Ref<std::string> RoleId;
  models::Ref<std::string> RoleSystemKey;
  models::List<std::string> GroupIds;
  std::optional<std::map<std::string, std::vector<std::string>>> Permissions;
  models::List<std::string> AddGroupIds;

  bool operator==(const UserRGPParams&) const = default;
  TAVIX_API_RECORD(UserRGPParams, TAVIX_FIELD(RoleId, "role_id"),
                   TAVIX_FIELD(RoleSystemKey, "role_system_key"),
                   TAVIX_FIELD(GroupIds, "group_ids"), TAVIX_FIELD(Permissions, "permissions"),
                   TAVIX_FIELD(AddGroupIds, "add_group_ids"));
};

// A request to create a platform user. The keys of `RGP` stand at the top
// level, all five when it is set and none when it is not.
struct AddUserParams {
  std::string UserId;
  models::Ref<std::string> UserName;
  models::Ref<std::string> Password;  // never set by this system
  std::string FirstName;
  std::string LastName;
  std::string Alias;
  std::string Email;
  std::string UserEmail;
  std::string EmployeeNumber;
  models::Ref<int64_t> OnboardTime;
  models::Ref<std::string> Status;
  std::string Source;  // the user source's key, such as "LDAP"
  std::string PmID;
  models::Ref<UserRGPParams> RGP;

  bool operator==(const AddUserParams&) const = default;
  TAVIX_API_RECORD(AddUserParams, TAVIX_FIELD(UserId, "user_id"), TAVIX_FIELD(UserName, "username"),
                   TAVIX_FIELD(Password, "password"), TAVIX_FIELD(FirstName, "first_name"),
                   TAVIX_FIELD(LastName, "last_name"), TAVIX_FIELD(Alias, "alias"),
                   TAVIX_FIELD(Email, "email"), TAVIX_FIELD(UserEmail, "user_email"),
                   TAVIX_FIELD(EmployeeNumber, "employee_number"),
                   TAVIX_FIELD(OnboardTime, "onboard_time"), TAVIX_FIELD(Status, "status"),
                   TAVIX_FIELD(Source, "source"), TAVIX_FIELD(PmID, "pm_id"),
                   TAVIX_FIELD(RGP, "", models::kEmbedded));
};

// A partial update of a platform user: an unset optional field is sent as
// null and leaves the value unchanged.
struct UpdateUserParams {
  std::string UserId;
  models::Ref<std::string> UserName;
  models::Ref<std::string> SsoId;
  models::Ref<std::string> SsoAccount;
  models::Ref<std::string> SsoPicture;
  models::Ref<std::string> QENSsoId;
  models::Ref<std::string> QENSSOAccount;
  models::Ref<std::string> QENAccountStatus;
  models::Ref<bool> OnlyLocalAccount;  // written null both when unset and when cleared
  models::Ref<std::string> FirstName;
  models::Ref<std::string> LastName;
  models::Ref<std::string> Alias;
  models::Ref<std::string> Email;
  models::Ref<std::string> EmailStatus;
  models::Ref<std::string> UserEmail;
  std::optional<models::Any::Object> Extras;
  models::Ref<std::string> EmployeeNumber;
  models::Ref<int64_t> OnboardTime;
  models::Ref<bool> ClearSso;
  models::Ref<UserRGPParams> RGP;
  models::Ref<bool> WriteSystemLog;
  bool IsFromQEN = false;  // not sent
  bool IsFromZorvo = false;
  models::Ref<bool> IDSIntroducePopped;

  bool operator==(const UpdateUserParams&) const = default;
  static constexpr size_t kMembersNotInJson = 1;  // IsFromQEN
  TAVIX_API_RECORD(UpdateUserParams, TAVIX_FIELD(UserId, "user_id"),
                   TAVIX_FIELD(UserName, "username"), TAVIX_FIELD(SsoId, "sso_id"),
                   TAVIX_FIELD(SsoAccount, "sso_account"), TAVIX_FIELD(SsoPicture, "sso_picture"),
                   TAVIX_FIELD(QENSsoId, "qen_sso_id"),
                   TAVIX_FIELD(QENSSOAccount, "qen_sso_account"),
                   TAVIX_FIELD(QENAccountStatus, "qen_account_status"),
                   TAVIX_FIELD(OnlyLocalAccount, "only_local_account"),
                   TAVIX_FIELD(FirstName, "first_name"), TAVIX_FIELD(LastName, "last_name"),
                   TAVIX_FIELD(Alias, "alias"), TAVIX_FIELD(Email, "email"),
                   TAVIX_FIELD(EmailStatus, "email_status"), TAVIX_FIELD(UserEmail, "user_email"),
                   TAVIX_FIELD(Extras, "extras"), TAVIX_FIELD(EmployeeNumber, "employee_number"),
                   TAVIX_FIELD(OnboardTime, "onboard_time"), TAVIX_FIELD(ClearSso, "clear_sso"),
                   TAVIX_FIELD(RGP, "", models::kEmbedded),
                   TAVIX_FIELD(WriteSystemLog, "systemlog"),
                   TAVIX_FIELD(IsFromZorvo, "is_from_zorvo"),
                   TAVIX_FIELD(IDSIntroducePopped, "ids_introduce_popped"));
};

// One user of a batch creation. The failure reason is not sent.
struct BatchAddUser {
  std::string UserID;
  std::string FirstName;
  std::string LastName;
  std::string EmployeeId;
  std::string OnboardTime;
  std::string FailedReason;

  bool operator==(const BatchAddUser&) const = default;
  static constexpr size_t kMembersNotInJson = 1;  // FailedReason
  TAVIX_API_RECORD(BatchAddUser, TAVIX_FIELD(UserID, "user_id"),
                   TAVIX_FIELD(FirstName, "first_name"), TAVIX_FIELD(LastName, "last_name"),
                   TAVIX_FIELD(EmployeeId, "employee_id"),
                   TAVIX_FIELD(OnboardTime, "onboard_time"));
};

struct BatchAddUserParams {
  models::List<BatchAddUser> Users;
  models::List<std::string> GroupIds;

  TAVIX_API_RECORD(BatchAddUserParams, TAVIX_FIELD(Users, "users"),
                   TAVIX_FIELD(GroupIds, "group_ids"));
};

struct BatchAddUserResult {
  models::List<BatchAddUser> SuccessUsers;
  models::List<BatchAddUser> FailedUsers;
  std::string UUID;

  TAVIX_API_RECORD(BatchAddUserResult, TAVIX_FIELD(SuccessUsers, "success_users"),
                   TAVIX_FIELD(FailedUsers, "failed_users"), TAVIX_FIELD(UUID, "uuid"));
};

}  // namespace tavix::model
