// The records of the support files. Records that have no JSON names of their
// own are written with their field names as keys ("InUse", "UniqueID"), so
// these mirrors carry exactly those keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/apitypes/schema.h"
#include "data/directory/rules/list_import_rules.h"
#include "data/directory/settings.h"
#include "data/directory/users.h"
#include "data/platform/groups.h"
#include "http/system/system_service.h"

namespace tavix::system {

struct SystemStatusFile {
  bool InUse = false;
  models::List<std::string> Services;  // null when no feature is in use
  bool VqsEnabled = false;

  static SystemStatusFile Of(const SystemStatus& s);
  TAVIX_API_RECORD(SystemStatusFile, TAVIX_FIELD(InUse, "InUse"), TAVIX_FIELD(Services, "Services"),
                   TAVIX_FIELD(VqsEnabled, "VqsEnabled"));
};

struct AdOuFile {
  std::string UniqueID;
  std::string Name;
  std::string DN;
  std::string UpDns;
  std::string OuID;
  int64_t Status = 0;

  static AdOuFile Of(const model::AdOu& ou);
  TAVIX_API_RECORD(AdOuFile, TAVIX_FIELD(UniqueID, "UniqueID"), TAVIX_FIELD(Name, "Name"),
                   TAVIX_FIELD(DN, "DN"), TAVIX_FIELD(UpDns, "UpDns"), TAVIX_FIELD(OuID, "OuID"),
                   TAVIX_FIELD(Status, "Status"));
};

struct ImportRuleFile {
  std::string UniqueID;
  std::string Type;
  std::string ThirdPartGroupID;
  std::string ThirdPartGroupName;
  std::string QRVGroupID;
  std::string QRVGroupName;

  TAVIX_API_RECORD(ImportRuleFile, TAVIX_FIELD(UniqueID, "UniqueID"), TAVIX_FIELD(Type, "Type"),
                   TAVIX_FIELD(ThirdPartGroupID, "ThirdPartGroupID"),
                   TAVIX_FIELD(ThirdPartGroupName, "ThirdPartGroupName"),
                   TAVIX_FIELD(QRVGroupID, "QRVGroupID"),
                   TAVIX_FIELD(QRVGroupName, "QRVGroupName"));
};

struct ThirdPartGroupFile {
  std::string ID;
  std::string Name;
  std::string Dn;
  std::string FullName;
  std::string UpID;
  std::vector<std::string> UpIds;

  TAVIX_API_RECORD(ThirdPartGroupFile, TAVIX_FIELD(ID, "ID"), TAVIX_FIELD(Name, "Name"),
                   TAVIX_FIELD(Dn, "Dn"), TAVIX_FIELD(FullName, "FullName"),
                   TAVIX_FIELD(UpID, "UpID"), TAVIX_FIELD(UpIds, "UpIds"));
};

// The import rules with the groups on both sides; the platform's groups
// keep their own JSON names.
struct ImportRulesFile {
  std::vector<ImportRuleFile> Rules;
  std::vector<ThirdPartGroupFile> ThirdPartGroups;
  std::vector<model::QRVGroup> QRVGroups;
  std::string QRVTopGroup;

  static ImportRulesFile Of(const model::ListImportRuleResp& r);
  TAVIX_API_RECORD(ImportRulesFile, TAVIX_FIELD(Rules, "Rules"),
                   TAVIX_FIELD(ThirdPartGroups, "ThirdPartGroups"),
                   TAVIX_FIELD(QRVGroups, "QRVGroups"), TAVIX_FIELD(QRVTopGroup, "QRVTopGroup"));
};

// The directory's settings; a part whose read failed is null. The two
// secrets of the connection settings are emptied.
struct LdapConfigs {
  models::Ref<model::LdapBaseConfig> BaseConfig;
  models::Ref<model::LdapIntegrationConfig> IntegrationConfig;
  models::List<AdOuFile> Ous;

  TAVIX_API_RECORD(LdapConfigs, TAVIX_FIELD(BaseConfig, "base_config"),
                   TAVIX_FIELD(IntegrationConfig, "integration_config"), TAVIX_FIELD(Ous, "ous"));
};

}  // namespace tavix::system
