// Resources of the platform assigned to users.
#pragma once

#include <string>

#include "data/platform/codec.h"

namespace tavix::model {

// Describes an assignment request and its answer as plain records: the parameters name a resource
// type and ids, and the result groups resources by kind, each carrying the subjects it is assigned
// to. Every field table pairs a member with its wire key, so renaming a member is local while
// changing a key alters the format.
struct AssignmentsParams {
  std::string ResourceType;
  models::List<std::string> ResourceIds;
  bool FirstTime = false;

  TAVIX_API_RECORD(AssignmentsParams, TAVIX_FIELD(ResourceType, "resource_type"),
                   TAVIX_FIELD(ResourceIds, "resource_ids"), TAVIX_FIELD(FirstTime, "first_time"));
};

struct Subject {
  std::string SubjectType;
  std::string SubjectId;
  std::string SubjectName;

  bool operator==(const Subject&) const = default;
  TAVIX_API_RECORD(Subject, TAVIX_FIELD(SubjectType, "subject_type"),
                   TAVIX_FIELD(SubjectId, "subject_id"), TAVIX_FIELD(SubjectName, "subject_name"));
};

struct AssignmentResource {
  std::string UniqueId;
  std::string Name;
  std::string ShortName;
  models::Any Metadata;
  std::string AssignType;
  models::List<Subject> Subjects;
  bool Deleted = false;

  // Compares every member, not just the id: two entries with the same UniqueId but Deleted false
  // and true are unequal.
  bool operator==(const AssignmentResource&) const = default;
  TAVIX_API_RECORD(AssignmentResource, TAVIX_FIELD(UniqueId, "unique_id"),
                   TAVIX_FIELD(Name, "name"), TAVIX_FIELD(ShortName, "short_name"),
                   TAVIX_FIELD(Metadata, "metadata"), TAVIX_FIELD(AssignType, "assign_type"),
                   TAVIX_FIELD(Subjects, "subjects"), TAVIX_FIELD(Deleted, "deleted"));
};

// The assigned resources, one list per kind.
struct AssignmentsResult {
  // A new kind needs both a list here and an entry in the table below. A list can be unset, so
  // test it before dereferencing.
  models::List<AssignmentResource> EvStation;
  models::List<AssignmentResource> Light;
  models::List<AssignmentResource> Storage;
  models::List<AssignmentResource> Wifi;
  models::List<AssignmentResource> Vpn;
  models::List<AssignmentResource> Camera;

  bool operator==(const AssignmentsResult&) const = default;
  TAVIX_API_RECORD(AssignmentsResult, TAVIX_FIELD(EvStation, "ev_station"),
                   TAVIX_FIELD(Light, "light"), TAVIX_FIELD(Storage, "storage"),
                   TAVIX_FIELD(Wifi, "wifi"), TAVIX_FIELD(Vpn, "vpn"),
                   TAVIX_FIELD(Camera, "camera"));
};

}  // namespace tavix::model
