// API records of the system operations: backup, restore, directory
// initialisation, status and metrics.
#pragma once

#include <cstdint>
#include <string>

#include "data/apitypes/schema.h"

namespace tavix::models {

struct SystemBackupReq {
  Ref<std::string> Dir;  // folder the archive is written into; required, not empty

  TAVIX_API_RECORD(SystemBackupReq, TAVIX_FIELD(Dir, "dir", kRequired));
};

struct SystemBackupResp {
  std::string FilePath;

  TAVIX_API_RECORD(SystemBackupResp, TAVIX_FIELD(FilePath, "file_path"));
};

struct SystemRestoreReq {
  std::string FilePath;

  TAVIX_API_RECORD(SystemRestoreReq, TAVIX_FIELD(FilePath, "file_path"));
};

struct InitDirectoryParams {
  std::string DirectoryType;
  std::string OrganizationID;  // for Entra ID and Google Workspace

  TAVIX_API_RECORD(InitDirectoryParams, TAVIX_FIELD(DirectoryType, "directory_type"),
                   TAVIX_FIELD(OrganizationID, "organization_id"));
};

// Which services are in use.
struct SystemStatus {
  bool InUse = false;
  // In this order: "directory-integration", "cloud-directory", "identity-provider".
  List<std::string> Services;
  bool VqsEnabled = false;

  TAVIX_API_RECORD(SystemStatus, TAVIX_FIELD(InUse, "in_use"), TAVIX_FIELD(Services, "services"),
                   TAVIX_FIELD(VqsEnabled, "vqs_enabled"));
};

struct SystemMetrics {
  Any ActionRecords;  // array of the recorded administrator actions
  std::string DirectoryImportError;
  int64_t DirectoryLatestSync = 0;  // Unix seconds
  int64_t DirectorySyncGroupCount = 0;
  int64_t DirectorySyncUserCount = 0;
  std::string DirectoryType;

  TAVIX_API_RECORD(SystemMetrics, TAVIX_FIELD(ActionRecords, "action_records"),
                   TAVIX_FIELD(DirectoryImportError, "directory_import_error"),
                   TAVIX_FIELD(DirectoryLatestSync, "directory_latest_sync"),
                   TAVIX_FIELD(DirectorySyncGroupCount, "directory_sync_group_count"),
                   TAVIX_FIELD(DirectorySyncUserCount, "directory_sync_user_count"),
                   TAVIX_FIELD(DirectoryType, "directory_type"));
};

}  // namespace tavix::models
