// Groups of the user platform and the requests around them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data/platform/codec.h"

namespace tavix::model {

// A group of the user platform.
struct QRVGroup {
  std::string UniqueId;
  std::string Name;
  std::string FullName;  // see GetFullName
  std::string UpId;
  models::List<std::string> UpIds;  // every ancestor, the outermost first
  int64_t Status = 0;
  std::string ExternalId;  // the matching directory group
  std::string SystemName;
  Time CreateTime;

  // The names the map holds for the ancestors (others skipped), then the
  // group's own name, joined with " / "; the own name alone without ancestors.
  std::string GetFullName(const std::map<std::string, std::string>& names) const;

  bool operator==(const QRVGroup&) const = default;
  TAVIX_API_RECORD(QRVGroup, TAVIX_FIELD(UniqueId, "unique_id"), TAVIX_FIELD(Name, "name"),
                   TAVIX_FIELD(FullName, "full_name"), TAVIX_FIELD(UpId, "up_id"),
                   TAVIX_FIELD(UpIds, "up_ids"), TAVIX_FIELD(Status, "status"),
                   TAVIX_FIELD(ExternalId, "external_id"), TAVIX_FIELD(SystemName, "system_name"),
                   TAVIX_FIELD(CreateTime, "create_time"));
};

// A list of groups, written as a JSON array.
struct QRVGroups : std::vector<QRVGroup> {
  using std::vector<QRVGroup>::vector;
  // The first group whose id equals `id` exactly.
  std::optional<QRVGroup> GetById(std::string_view id) const;
};

struct CreateGroupParam {
  std::string Name;
  std::string UpId;
  models::List<std::string> UpIds;
  std::string ExternalID;

  TAVIX_API_RECORD(CreateGroupParam, TAVIX_FIELD(Name, "name"), TAVIX_FIELD(UpId, "up_id"),
                   TAVIX_FIELD(UpIds, "up_ids"), TAVIX_FIELD(ExternalID, "external_id"));
};

// One user and the complete list of its groups.
struct UpdateUserGroupParams {
  std::string UserId;
  models::List<std::string> GroupIds;

  TAVIX_API_RECORD(UpdateUserGroupParams, TAVIX_FIELD(UserId, "user_id"),
                   TAVIX_FIELD(GroupIds, "group_ids"));
};

// How a membership came about on the cloud-side user service; values other
// than the directory's are the service's own.
inline constexpr int64_t kServiceMemberSourceDirectory = 1;

// One membership as the cloud-side user service reports it.
struct ServiceUserInGroup {
  std::string UniqueId;
  std::string GroupID;
  std::string UserID;
  int64_t Source = 0;

  bool operator==(const ServiceUserInGroup&) const = default;
  TAVIX_API_RECORD(ServiceUserInGroup, TAVIX_FIELD(UniqueId, "unique_id"),
                   TAVIX_FIELD(GroupID, "group_id"), TAVIX_FIELD(UserID, "user_id"),
                   TAVIX_FIELD(Source, "source"));
};

// The group ids that saving imported groups added, deleted and updated.
struct SaveImportGroupResult {
  models::List<std::string> ToAdd;
  models::List<std::string> ToDel;
  models::List<std::string> ToUpdate;

  bool operator==(const SaveImportGroupResult&) const = default;
  TAVIX_API_RECORD(SaveImportGroupResult, TAVIX_FIELD(ToAdd, "ToAdd"), TAVIX_FIELD(ToDel, "ToDel"),
                   TAVIX_FIELD(ToUpdate, "ToUpdate"));
};

}  // namespace tavix::model
