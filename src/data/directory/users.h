// What the directory connectors read out of a directory: users, groups and
// organisational units, filled field by field by the entry parser, and the
// import rules and listing parameters around them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/apitypes/schema.h"
#include "lib/errors/error.h"

namespace tavix::model {

// One mapped value on its way into a record: the field tag and its text.
struct FieldValue {
  std::string Name;
  std::string Value;
  bool operator==(const FieldValue&) const = default;
  TAVIX_API_RECORD(FieldValue, TAVIX_FIELD(Name, "name"), TAVIX_FIELD(Value, "value"));
};

// The record side of the entry parser: it hands each mapped value to the
// record by its tag, then the entry's DN. An error ends the entry's parse.
class ParsedModel {
 public:
  virtual ~ParsedModel() = default;
  virtual Status SetFieldValue(const FieldValue& value) = 0;
  virtual void SetSourceDN(std::string dn) = 0;
  // The interface holds no data, so records compare by their own fields.
  bool operator==(const ParsedModel&) const = default;

 protected:
  ParsedModel() = default;
  ParsedModel(const ParsedModel&) = default;
  ParsedModel& operator=(const ParsedModel&) = default;
};

// Field tags of users and groups.
inline constexpr std::string_view kTagUserId = "ldap.user.id";
inline constexpr std::string_view kTagUserUid = "ldap.user.uid";
inline constexpr std::string_view kTagUserName = "ldap.user.name";
inline constexpr std::string_view kTagUserEmail = "ldap.user.email";
inline constexpr std::string_view kTagUserStatus = "ldap.user.status";
inline constexpr std::string_view kTagUserFirstName = "ldap.user.first_name";
inline constexpr std::string_view kTagUserLastName = "ldap.user.last_name";
inline constexpr std::string_view kTagUserSuspended = "ldap.user.suspended";
inline constexpr std::string_view kTagUserUpdateTime = "ldap.user.update_time";
inline constexpr std::string_view kTagUserDisplayName = "ldap.user.display_name";
inline constexpr std::string_view kTagUserAccountExpires = "ldap.user.accountExpires";
inline constexpr std::string_view kTagGroupId = "ldap.group.id";
inline constexpr std::string_view kTagGroupName = "ldap.group.name";

// The classification of a directory user.
enum class UserAttributeStatus : int {
  kNormal = 0,
  kDisabled = 1,
  kExpired = 2,
  kSuspended = 3,
  kNoEmail = 4,
  kInvalidEmail = 5,
};
// "normal", "disabled", ...; "unknown" for any other value.
std::string_view String(UserAttributeStatus status);

struct LdapUser : ParsedModel {
  std::string Username;
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string UniqueIdentifier;
  std::string UpdateTime;
  int64_t AccountExpires = 0;
  int64_t UserAccountControl = 0;
  std::string DisplayName;
  bool Suspended = false;
  std::string Uid;
  std::string DN;
  std::vector<std::string> GroupDNs;
  // The user's id by the identifier field in use before the last change of
  // it; "" when none waits or the entry has no value of it.
  std::string PreviousID;

  // Stores the value by its tag; unknown tags are ignored. Numbers that do not
  // read are 0 (beyond the range: the nearest limit); flags are true only for
  // "1", "t", "T", "TRUE", "true" and "True". Never fails.
  Status SetFieldValue(const FieldValue& value) override;
  void SetSourceDN(std::string dn) override { DN = std::move(dn); }

  bool IsDisabled() const { return (UserAccountControl & 2) != 0; }
  bool IsExpiredAt(std::chrono::system_clock::time_point now) const;
  bool IsExpired() const;
  bool IsSuspended() const { return Suspended; }
  // The first that applies: disabled, expired, suspended, no e-mail address
  // (blank), invalid e-mail address, else normal.
  UserAttributeStatus AttributeStatusAt(std::chrono::system_clock::time_point now) const;
  UserAttributeStatus AttributeStatus() const;

  bool operator==(const LdapUser&) const = default;
};

struct LdapGroup : ParsedModel {
  std::string ID;
  std::string Name;
  std::string UpID;
  std::string FullName;
  std::vector<std::string> UpIds;
  std::string DN;
  std::string UpDN;

  // "ldap.group.id" and "ldap.group.name"; other tags are ignored.
  Status SetFieldValue(const FieldValue& value) override;
  // Sets DN only.
  void SetSourceDN(std::string dn) override { DN = std::move(dn); }
  const std::string& GetSourceDN() const { return DN; }

  bool operator==(const LdapGroup&) const = default;
};

// An organisational unit.
struct AdOu {
  static constexpr int64_t kStatusAvailable = 1;
  static constexpr int64_t kStatusNotFound = 2;  // gone from the directory, still in scope

  std::string UniqueID;
  std::string Name;
  std::string DN;
  std::string UpDns;
  std::string OuID;  // the directory's own id; may be empty
  int64_t Status = 0;

  // The key a fetched unit is matched to a stored one by: OuID, else DN.
  const std::string& GetOuIdentifier() const { return OuID.empty() ? DN : OuID; }

  bool operator==(const AdOu&) const = default;
};

// Gives the users of a directory group a group of the user platform.
struct ImportRule {
  std::string UniqueID;
  std::string Type;  // "AD" or "LDAP"
  std::string ThirdPartGroupID;
  std::string ThirdPartGroupName;
  std::string QRVGroupID;
  std::string QRVGroupName;
  bool operator==(const ImportRule&) const = default;
};

// A directory group as listed with the rules.
struct ThirdPartGroup {
  std::string ID;
  std::string Name;
  std::string Dn;
  std::string FullName;
  std::string UpID;
  std::vector<std::string> UpIds;
  bool operator==(const ThirdPartGroup&) const = default;
};

// The import scope.
struct ImportScopeResp {
  bool IsAll = false;
  std::vector<std::string> OuIds;
  std::vector<std::string> GroupIds;
  std::vector<std::string> UserIds;
  bool operator==(const ImportScopeResp&) const = default;
};

struct ListAdOusParams {
  std::optional<std::string> Query;
  int64_t Num = 0;
  int64_t Size = 0;
  bool Refresh = false;
  std::string Impl;
  std::vector<std::string> ConnectOuIds;
};

struct ListAdGroupsParams {
  std::optional<std::string> Query;
  int64_t Num = 0;
  int64_t Size = 0;
  std::string Impl;
  std::vector<std::string> ConnectGroupIds;
};

struct ListAdUsersParams {
  std::optional<std::string> Query;
  int64_t Num = 0;
  int64_t Size = 0;
  std::string Impl;
  std::vector<std::string> ConnectUserIds;
};

// A Microsoft Entra user.
struct EntraUser {
  std::string ID;
  std::string GivenName;
  std::string Surname;
  std::string UserPrincipalName;
  std::string Email;
  models::List<std::string> GroupIds;
  bool AccountEnabled = false;

  bool operator==(const EntraUser&) const = default;
  TAVIX_API_RECORD(EntraUser, TAVIX_FIELD(ID, "id"), TAVIX_FIELD(GivenName, "given_name"),
                   TAVIX_FIELD(Surname, "surname"),
                   TAVIX_FIELD(UserPrincipalName, "user_principal_name"),
                   TAVIX_FIELD(Email, "email"), TAVIX_FIELD(GroupIds, "group_ids"),
                   TAVIX_FIELD(AccountEnabled, "account_enabled"));
};

}  // namespace tavix::model
