// The console-wide procedures in which the directory service takes part:
// which of its features are in use, the usage metrics, backup into an archive
// and restore from one, and the removal of the organisation.
#pragma once

#include <string>
#include <vector>

#include "data/apitypes/system.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace tavix::system {

// Which features are in use; "services" in this order when present:
// "directory-integration", "cloud-directory", "identity-provider".
struct SystemStatus {
  bool InUse = false;
  bool VqsEnabled = false;
  std::vector<std::string> Services;
};

class SystemService {
 public:
  virtual ~SystemService() = default;
  // Archives the service's data into `dir`; the archive's path.
  virtual Result<std::string> Backup(const Context& ctx, const std::string& dir) = 0;
  virtual Result<SystemStatus> GetSystemStatus() = 0;
  virtual Result<models::SystemMetrics> Metrics(const Context& ctx) = 0;
  virtual Status OrgDelete(const Context& ctx) = 0;
  // Starts the restore from the archive at `path` and returns at once.
  virtual Status Restore(const Context& ctx, const std::string& path) = 0;
};

}  // namespace tavix::system
