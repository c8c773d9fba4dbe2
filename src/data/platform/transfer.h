// What the directory connectors, the import engine, the stores and the HTTP
// handlers hand each other: fetched users and groups and the queries over
// sources, staged users, import logs and import runs.
#pragma once

#include <cstdint>
#include <string>

#include "data/apitypes/import.h"
#include "data/directory/users.h"
#include "data/platform/codec.h"
#include "data/platform/paging.h"

namespace tavix::model {

// A user fetched from a source on its way to the import engine.
struct ImportUserDTO {
  std::string ID;  // the staged row's id
  std::string FirstName;
  std::string LastName;
  std::string Email;
  std::optional<models::Any::Object> Attribute;  // the mapped attributes
  int64_t Status = 0;
  int64_t MatchStatus = 0;
  std::string MatchWorkerID;  // the platform user it is matched or bound to
  define::ImportUserSource Source = define::ImportUserSource::kQen;
  std::string ThirdPartyID;
  models::List<std::string> QrvGroupsIds;  // groups the import rules give
  UserAttributeStatus SourceStatus = UserAttributeStatus::kNormal;
  // A directory user's id by the identifier field in use before the last
  // change of it ("" when none waits or the entry lacks it).
  std::string PreviousID;

  bool operator==(const ImportUserDTO&) const = default;
  TAVIX_API_RECORD(ImportUserDTO, TAVIX_FIELD(ID, "id"), TAVIX_FIELD(FirstName, "first_name"),
                   TAVIX_FIELD(LastName, "last_name"), TAVIX_FIELD(Email, "email"),
                   TAVIX_FIELD(Attribute, "attribute"), TAVIX_FIELD(Status, "status"),
                   TAVIX_FIELD(MatchStatus, "match_status"),
                   TAVIX_FIELD(MatchWorkerID, "match_worker_id"), TAVIX_FIELD(Source, "source"),
                   TAVIX_FIELD(ThirdPartyID, "third_party_id"),
                   TAVIX_FIELD(QrvGroupsIds, "qrv_groups_ids"),
                   TAVIX_FIELD(SourceStatus, "source_status"),
                   TAVIX_FIELD(PreviousID, "previous_id", models::kOmitEmpty));
};

// A group fetched from a source.
struct ImportGroupDTO {
  std::string ID;
  std::string Name;
  std::string UpID;
  models::List<std::string> UpIds;  // note the key "upIds"

  bool operator==(const ImportGroupDTO&) const = default;
  TAVIX_API_RECORD(ImportGroupDTO, TAVIX_FIELD(ID, "id"), TAVIX_FIELD(Name, "name"),
                   TAVIX_FIELD(UpID, "up_id"), TAVIX_FIELD(UpIds, "upIds"));
};

// What to fetch from a user source.
struct ImportDataSourceQuery {
  define::ImportUserSource Source = define::ImportUserSource::kQen;
  models::List<std::string> ExcludeIDs;
  models::List<std::string> IncludeIDs;
  std::string ImportType;  // "full_import" or "rule_import"
  std::string Trigger;
  models::Ref<models::ProvisionSettings> Options;
  std::string TaskID;

  bool operator==(const ImportDataSourceQuery&) const = default;
  TAVIX_API_RECORD(ImportDataSourceQuery, TAVIX_FIELD(Source, "Source"),
                   TAVIX_FIELD(ExcludeIDs, "exclude_ids"), TAVIX_FIELD(IncludeIDs, "include_ids"),
                   TAVIX_FIELD(ImportType, "import_type"), TAVIX_FIELD(Trigger, "trigger"),
                   TAVIX_FIELD(Options, "options"), TAVIX_FIELD(TaskID, "task_id"));
};

// A query over staged users; unset filters are not applied.
struct ImportUserQuery {
  models::Ref<std::string> Key;  // over name and e-mail
  define::ImportUserSource Source = define::ImportUserSource::kQen;
  models::Ref<model::PageQuery> PageQuery;  // unset: all rows
  models::Ref<int64_t> Status;
  models::List<int64_t> Statuses;
  models::Ref<int64_t> MatchStatus;
  models::List<int64_t> MatchStatuses;
  std::string Order;
  models::List<std::string> ExcludeIDs;
  models::List<std::string> IncludeIDs;
  std::string MatchWorkerID;
  models::Ref<int64_t> Action;
  models::List<int64_t> ExcludeActions;
  models::List<int64_t> IncludeActions;
  models::List<std::string> ExcludeThirdIDs;
  models::List<std::string> IncludeThirdIDs;

  bool operator==(const ImportUserQuery&) const = default;
  TAVIX_API_RECORD(ImportUserQuery, TAVIX_FIELD(Key, "Key"), TAVIX_FIELD(Source, "Source"),
                   TAVIX_FIELD(PageQuery, "PageQuery"), TAVIX_FIELD(Status, "Status"),
                   TAVIX_FIELD(Statuses, "Statuses"), TAVIX_FIELD(MatchStatus, "MatchStatus"),
                   TAVIX_FIELD(MatchStatuses, "MatchStatuses"), TAVIX_FIELD(Order, "Order"),
                   TAVIX_FIELD(ExcludeIDs, "exclude_ids"), TAVIX_FIELD(IncludeIDs, "include_ids"),
                   TAVIX_FIELD(MatchWorkerID, "MatchWorkerID"), TAVIX_FIELD(Action, "Action"),
                   TAVIX_FIELD(ExcludeActions, "ExcludeActions"),
                   TAVIX_FIELD(IncludeActions, "IncludeActions"),
                   TAVIX_FIELD(ExcludeThirdIDs, "ExcludeThirdIDs"),
                   TAVIX_FIELD(IncludeThirdIDs, "IncludeThirdIDs"));
};

// A query over import log lines. The paging is not written.
struct ImportLogQuery {
  define::ImportUserSource Source = define::ImportUserSource::kQen;
  model::PageQuery PageQuery;
  std::string RecordID;  // omitted when empty
  std::string Key;       // omitted when empty
  std::string Trigger;
  int64_t Action = 0;                 // omitted when 0
  models::List<std::string> UserIDs;  // omitted when unset
  std::string Order;

  bool operator==(const ImportLogQuery&) const = default;
  static constexpr size_t kMembersNotInJson = 1;  // PageQuery (left out of the table as before)
  TAVIX_API_RECORD(ImportLogQuery, TAVIX_FIELD(Source, "Source"),
                   TAVIX_FIELD(RecordID, "record_id", models::kOmitEmpty),
                   TAVIX_FIELD(Key, "key", models::kOmitEmpty), TAVIX_FIELD(Trigger, "trigger"),
                   TAVIX_FIELD(Action, "action", models::kOmitEmpty),
                   TAVIX_FIELD(UserIDs, "user_ids", models::kOmitEmpty),
                   TAVIX_FIELD(Order, "order"));
};

// A query over import runs.
struct ImportRecordQuery {
  define::ImportUserSource Source = define::ImportUserSource::kQen;
  models::Ref<model::PageQuery> PageQuery;
  std::string Trigger;
  int64_t Status = 0;

  bool operator==(const ImportRecordQuery&) const = default;
  TAVIX_API_RECORD(ImportRecordQuery, TAVIX_FIELD(Source, "Source"),
                   TAVIX_FIELD(PageQuery, "PageQuery"), TAVIX_FIELD(Trigger, "Trigger"),
                   TAVIX_FIELD(Status, "Status"));
};

// The outcome of the safeguard check of an import run.
struct ThresholdRes {
  int64_t Total = 0;  // staged users counted
  int64_t Deactivated = 0;
  int64_t Want = 0;
  double Threshold = 0;
  bool IsAllow = false;
  double Ratio = 0;

  bool operator==(const ThresholdRes&) const = default;
  TAVIX_API_RECORD(ThresholdRes, TAVIX_FIELD(Total, "total"),
                   TAVIX_FIELD(Deactivated, "deactivated"), TAVIX_FIELD(Want, "want"),
                   TAVIX_FIELD(Threshold, "threshold"), TAVIX_FIELD(IsAllow, "is_allow"),
                   TAVIX_FIELD(Ratio, "ratio"));
};

}  // namespace tavix::model
