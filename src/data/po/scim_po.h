// Users, groups and memberships pushed over SCIM (`scim_user`, `scim_group`,
// `scim_group_member`).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "data/po/model.h"

namespace tavix::po {

struct ScimUserPO : BaseModel {
  std::string UniqueID;  // the user's SCIM id
  std::string UserID;    // the user-platform user
  db::CipherText Username;
  db::CipherText Attribute;  // a JSON object of the user's SCIM attributes
  std::string ExternalID;
  int64_t Status = 0;

  static constexpr std::string_view TableName() { return "scim_user"; }
  // Stores `attributes` (a JSON object) in Attribute.
  tavix::Status SetAttribute(const nlohmann::json& attributes);
  // The decoded object; an empty object and the decoder's error when the text
  // is absent, empty or not an object.
  Result<nlohmann::json> GetAttribute() const;
  bool operator==(const ScimUserPO&) const = default;
};

struct ScimGroupPO : BaseModel {
  std::string UniqueID;  // the group's SCIM id
  std::string GroupID;   // the user-platform group
  std::string ExternalID;
  db::CipherText DisplayName;

  static constexpr std::string_view TableName() { return "scim_group"; }
  bool operator==(const ScimGroupPO&) const = default;
};

inline constexpr std::string_view kScimMemberUser = "User";

struct ScimGroupMember : BaseModel {
  std::string UniqueID;
  std::string UpID;   // the group's SCIM id
  std::string Type;   // "User" for a user member
  std::string Value;  // the member's SCIM id

  static constexpr std::string_view TableName() { return "scim_group_member"; }
  bool operator==(const ScimGroupMember&) const = default;
};

const Table<ScimUserPO>& ScimUserTable();
const Table<ScimGroupPO>& ScimGroupTable();
const Table<ScimGroupMember>& ScimGroupMemberTable();

}  // namespace tavix::po
