// The organisation's hub information, import counts and the system status.
#pragma once

#include <cstdint>
#include <string>

#include "data/apitypes/system.h"
#include "data/platform/codec.h"

namespace tavix::model {

// The organisation's hub information from the cloud-side user service.
struct HubInfoBo {
  std::string OrgDomain;
  std::string OrgIcon;
  std::string OrgID;
  std::string OrgName;
  std::string Host;
  Bytes SigJwks;  // the key set that request signatures are verified with
  bool HostPingPassed = false;

  bool operator==(const HubInfoBo&) const = default;
  TAVIX_API_RECORD(HubInfoBo, TAVIX_FIELD(OrgDomain, "org_domain"),
                   TAVIX_FIELD(OrgIcon, "org_icon"), TAVIX_FIELD(OrgID, "org_id"),
                   TAVIX_FIELD(OrgName, "org_name"), TAVIX_FIELD(Host, "host"),
                   TAVIX_FIELD(SigJwks, "sig_jwks"),
                   TAVIX_FIELD(HostPingPassed, "host_ping_passed"));
};

struct DirectoryImportStats {
  int64_t Failed = 0;
  int64_t Success = 0;
  int64_t Total = 0;

  TAVIX_API_RECORD(DirectoryImportStats, TAVIX_FIELD(Failed, "failed"),
                   TAVIX_FIELD(Success, "success"), TAVIX_FIELD(Total, "total"));
};

// Which services are in use.
struct SystemStatus {
  bool InUse = false;
  bool VqsEnabled = false;
  models::List<std::string> Services;

  // The API record, field by field.
  models::SystemStatus ToAPI() const { return {InUse, Services, VqsEnabled}; }

  bool operator==(const SystemStatus&) const = default;
  TAVIX_API_RECORD(SystemStatus, TAVIX_FIELD(InUse, "InUse"), TAVIX_FIELD(VqsEnabled, "VqsEnabled"),
                   TAVIX_FIELD(Services, "Services"));
};

}  // namespace tavix::model
