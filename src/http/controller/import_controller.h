// The handlers of the import workflow: staging a source's users, following
// the task, listing and confirming them, the records and logs, the cloud
// directory's grant, the per-source settings, the safeguard, the profile
// master, one forced scheduled import, and the re-sync of a single user.
#pragma once

#include <memory>

#include "api/group_members.h"
#include "directory/ldap_user_sync.h"
#include "importer/import_service.h"

namespace tavix::controller {

// Carries the import workflow's HTTP operations on two shared collaborators, the import service
// and the command that syncs one LDAP user. Each handler takes its operation's parameter struct by
// value and answers with a responder; routes.cpp ties it to its slot through Bind. Bind accepts
// only non-const members that take one parameter and return a ResponderPtr, so a handler made
// const or given a second argument no longer compiles there.
class ImportController {
 public:
  ImportController(std::shared_ptr<importer::ImportService> import_user_service,
                   std::shared_ptr<directory::LdapSpecificUserSyncCmd> ldap_single_user_sync_cmd);

  api::ResponderPtr ImportFetch(api::import_operations::ImportFetchParams params);
  api::ResponderPtr ImportProgress(api::import_operations::ImportProgressParams params);
  api::ResponderPtr ImportUserList(api::import_operations::ImportUserListParams params);
  api::ResponderPtr ImportConfirm(api::import_operations::ImportConfirmParams params);
  api::ResponderPtr GetImportResult(api::import_operations::ImportResultParams params);
  api::ResponderPtr ImportUndoIgnore(api::import_operations::ImportUndoIgnoreParams params);
  api::ResponderPtr ClearUmConfirmImportUser(
      api::import_operations::ImportClearUmConfirmParams params);
  api::ResponderPtr ImportRecords(api::import_operations::ImportRecordsParams params);
  api::ResponderPtr ImportLogs(api::import_operations::ImportLogsParams params);
  api::ResponderPtr ImportBindUser(api::import_operations::ImportBindUserParams params);
  api::ResponderPtr OpenImportAuthorize(api::import_operations::ImportAuthorizeParams params);
  // This one and the removal below take api::ldap parameters, so their slots carry the Ldap prefix
  // although this controller answers them.
  api::ResponderPtr GetCloudDirectoryBaseConfig(
      api::ldap::GetCloudDirectoryBaseConfigParams params);
  api::ResponderPtr RemoveCloudDirectoryBaseConfig(api::ldap::RemoveCloudDirectoryParams params);
  api::ResponderPtr GetProvisionSettings(
      api::import_operations::GetImportProvisionSettingsParams params);
  api::ResponderPtr SaveProvisionSettings(
      api::import_operations::SaveImportProvisionSettingsParams params);
  api::ResponderPtr GetSafeguard(api::import_operations::GetSafeguardParams params);
  api::ResponderPtr SaveSafeguard(api::import_operations::SaveSafeguardParams params);
  api::ResponderPtr GetPmInfo(api::import_operations::GetProfileMasterInfoParams params);
  // Bound along with the other import handlers, without the TestEnabled condition that BindTest
  // puts on its own setting routes.
  api::ResponderPtr TestAutoImport(api::import_operations::TestAutoImportParams params);
  api::ResponderPtr ImportFetchSingleUser(
      api::import_operations::ImportFetchSingleUserParams params);

 private:
  // Shared ownership: the bound handlers hold the controller, which in turn keeps the service
  // alive while a route can still call it.
  std::shared_ptr<importer::ImportService> import_user_service_;
  std::shared_ptr<directory::LdapSpecificUserSyncCmd> ldap_single_user_sync_cmd_;
};

}  // namespace tavix::controller
