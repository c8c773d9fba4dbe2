// The search and import parameters derived from the connection settings and
// the attribute mapping; built for each request, never stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/apitypes/schema.h"
#include "data/directory/settings.h"

namespace tavix::model {

// The part of `dn` in front of `suffix`: both are parsed, their pairs compared
// from the right end (type and value exactly, case included), and the pairs
// of `dn` left in front rebuilt with DnEscaped. A mismatch, a DN that does not
// parse, or nothing left in front gives the empty text; an empty suffix gives
// the whole DN rebuilt.
std::string TrimDnSuffix(std::string_view dn, std::string_view suffix);

struct LdapDeployImport {
  std::vector<std::string> AcceptEntryDn;
  std::string BaseDn;
  std::vector<std::string> GroupField;
  std::string GroupFilter;
  std::string GroupSearchDn;  // relative to BaseDn
  std::vector<std::string> OuClass;
  int64_t SliceThreshold = 0;
  std::vector<std::string> UserField;
  std::string UserFilter;
  std::string UserSearchDn;  // relative to BaseDn
  std::vector<std::string> ExternalBaseDNs;

  // "(objectClass=<class>)" per OU class, several inside "(|...)"; "" without
  // classes. Classes are escaped as filter values.
  std::string GetOtherEntryFilter() const;
  // The relative DN, "," and BaseDn; BaseDn alone when the relative DN is "".
  std::string GetGroupDN() const;
  std::string GetUserDn() const;
  // GetUserDn, then the extra base DNs, later repeats removed.
  std::vector<std::string> GetUserBaseDns() const;

  bool operator==(const LdapDeployImport&) const = default;
  TAVIX_API_RECORD(LdapDeployImport, TAVIX_FIELD(AcceptEntryDn, "accept_entry_dn"),
                   TAVIX_FIELD(BaseDn, "base_dn"), TAVIX_FIELD(GroupField, "group_field"),
                   TAVIX_FIELD(GroupFilter, "group_filter"),
                   TAVIX_FIELD(GroupSearchDn, "group_search_dn"), TAVIX_FIELD(OuClass, "ou_class"),
                   TAVIX_FIELD(SliceThreshold, "slice_threshold"),
                   TAVIX_FIELD(UserField, "user_field"), TAVIX_FIELD(UserFilter, "user_filter"),
                   TAVIX_FIELD(UserSearchDn, "user_search_dn"),
                   TAVIX_FIELD(ExternalBaseDNs, "extern_base_dns"));
};

struct LdapDeployRule {
  std::vector<std::string> AcceptGroupDn;
  std::string MemberField;
  std::string UserGroupType;  // "member" or "memberOf"

  bool IsValid() const;
  bool IsCalculateByUser() const;
  bool IsCalculateByGroup() const;
  // With "memberOf": "(<member field>=<group DN>)" per accepted group, several
  // (or none) inside "(|...)"; "" for any other type. DNs are escaped as
  // filter values.
  std::string GetUserFilter() const;

  bool operator==(const LdapDeployRule&) const = default;
  TAVIX_API_RECORD(LdapDeployRule, TAVIX_FIELD(AcceptGroupDn, "accept_group_dn"),
                   TAVIX_FIELD(MemberField, "member_field"),
                   TAVIX_FIELD(UserGroupType, "user_group_type"));
};

struct LdapDeployConfig {
  int64_t ConfigCheckInterval = 0;
  int64_t HealthCheckInterval = 0;
  LdapDeployImport ImportConfig;
  LdapDeployRule ImportRuleConfig;
  bool IsDelete = false;
  bool IsRun = false;
  int64_t ScheduleImportInterval = 0;
  bool ScheduleImportIsFull = false;
  int64_t ScheduleImportType = 0;

  bool operator==(const LdapDeployConfig&) const = default;
  TAVIX_API_RECORD(LdapDeployConfig, TAVIX_FIELD(ConfigCheckInterval, "config_check_interval"),
                   TAVIX_FIELD(HealthCheckInterval, "health_check_interval"),
                   TAVIX_FIELD(ImportConfig, "import_config"),
                   TAVIX_FIELD(ImportRuleConfig, "import_rule_config"),
                   TAVIX_FIELD(IsDelete, "is_delete"), TAVIX_FIELD(IsRun, "is_run"),
                   TAVIX_FIELD(ScheduleImportInterval, "schedule_import_interval"),
                   TAVIX_FIELD(ScheduleImportIsFull, "schedule_import_is_full"),
                   TAVIX_FIELD(ScheduleImportType, "schedule_import_type"));
};

// The parameters for the connection settings and the mapping: search DNs
// relative to the root DN, the fetched attributes ("objectClass", the member
// attribute, then the schema's attribute names of the object type), filters,
// OU classes and the membership rule.
LdapDeployConfig NewLdapDeployConfig(const LdapBaseConfig& base,
                                     const LdapIntegrationConfig& mapping);

}  // namespace tavix::model
