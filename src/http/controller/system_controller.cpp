/*
 * Translates the system operations into service calls and wraps the results in the operations'
 * response types. Where a handler uses CheckError, a failure leaves the handler there, so the
 * lines after it may rely on a good result. The support dump works differently and builds its own
 * 400 and 500 answers. InitDirectory is the one handler with several dependent steps: it resolves
 * the kind, removes the present setup, then creates the new one.
 */
#include "http/controller/system_controller.h"

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "frame/helper/raise.h"
#include "http/controller/handler_pattern.h"
#include "http/controller/local_config_view.h"
#include "lib/utils/safe_path.h"

namespace tavix::controller {
namespace {

using helper::CheckError;
namespace sys = api::system;

// "directory_type" of the initialisation to the directory kind.
const std::map<std::string, std::string, std::less<>>& DirectoryTypes() {
  // Built once on first use. The values are the kinds that InitDirectory branches on and hands to
  // the services, so a new kind needs a look at that branch too.
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"microsoft-entra", "entra-id"},     {"microsoft-ad", "ad"},
      {"google-workspace", "google-ldap"}, {"ldap", "ldap"},
      {"jumpcloud", "jumpcloud"},          {"okta-ldap", "okta-ldap"}};
  return kTypes;
}

}  // namespace

SystemController::SystemController(log::LoggerPtr log,
                                   std::shared_ptr<system::SystemService> system_service,
                                   std::shared_ptr<system::DumpSupportFilesCommand> dump_supp_cmd,
                                   std::shared_ptr<directory::DirectoryService> directory_service,
                                   std::shared_ptr<idp::IdpService> idp_service, bool vqs_enabled,
                                   std::shared_ptr<shadow::ShadowService> shadow_service,
                                   std::shared_ptr<env::EnvManager> env_manager,
                                   std::shared_ptr<cfgs::LocalConfigs> local_configs)
    : log_(std::move(log)),
      system_service_(std::move(system_service)),
      dump_supp_cmd_(std::move(dump_supp_cmd)),
      directory_service_(std::move(directory_service)),
      idp_service_(std::move(idp_service)),
      vqs_enabled_(vqs_enabled),
      shadow_service_(std::move(shadow_service)),
      env_manager_(std::move(env_manager)),
      local_configs_(std::move(local_configs)) {}

api::ResponderPtr SystemController::GetSystemStatus(sys::GetSystemStatusParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto status = system_service_->GetSystemStatus();
  CheckError(ctx, status);
  models::SystemStatus data;
  data.InUse = status->InUse;
  // No feature in use leaves the list absent (null), not empty.
  if (!status->Services.empty()) data.Services = status->Services;
  data.VqsEnabled = status->VqsEnabled;
  return WithData<sys::GetSystemStatusOK>(std::move(data));
}

api::ResponderPtr SystemController::Backup(sys::SystemBackupParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  // A missing body and a missing Dir look the same to the service: both arrive as an empty string.
  std::string dir = p.Body ? p.Body->Dir.value_or("") : "";
  auto path = system_service_->Backup(ctx, dir);
  CheckError(ctx, path);
  models::SystemBackupResp data;
  data.FilePath = std::move(*path);
  return WithData<sys::SystemBackupOK>(std::move(data));
}

api::ResponderPtr SystemController::Restore(sys::SystemRestoreParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  std::string path = p.Body ? p.Body->FilePath : "";
  CheckError(ctx, system_service_->Restore(ctx, path));
  return Envelope<sys::SystemRestoreOK>();
}

api::ResponderPtr SystemController::OrgDelete(sys::OrgDeleteParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  CheckError(ctx, system_service_->OrgDelete(ctx));
  return Envelope<api::test::DeleteOrgOK>();
}

api::ResponderPtr SystemController::Metrics(sys::GetSystemMetricsParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto metrics = system_service_->Metrics(ctx);
  CheckError(ctx, metrics);
  return WithData<sys::GetSystemMetricsOK>(std::move(*metrics));
}

api::ResponderPtr SystemController::DumpSupportFiles(api::zorvo::SupportDumpParams p) {
  const std::string& dir = p.Body.Dir;
  if (dir.empty()) return api::zorvo::SupportDumpBadRequest().WithPayload("body is empty");
  // The route carries no user: only a plain absolute folder is taken, and the
  // command refuses the service's own folders.
  auto failed = [] {
    // One answer serves a refused path, an absent command and a failed run, so the caller cannot
    // tell them apart.
    return api::zorvo::SupportDumpInternalServerError().WithPayload("failed to dump support files");
  };
  if (!utils::IsCleanAbsolutePath(dir)) return failed();
  std::filesystem::path target(dir);
  std::string last = target.lexically_normal().filename().string();
  // A path ending in a slash has an empty file name, so the name is taken from its parent:
  // "/data/x/" gives "x".
  if (last.empty()) last = target.lexically_normal().parent_path().filename().string();
  // The dump gets a folder of its own unless the path already ends in one of the two names:
  // "/data/x" becomes "/data/x/tavix-directory", while "/data/directory" stays as it is.
  if (last != "directory" && last != "tavix-directory") target /= "tavix-directory";
  system::DumpSupportFilesParams params;
  params.Dir = target.lexically_normal().string();
  // A controller built without a dump command answers 500 here instead of calling through a null
  // pointer.
  if (!dump_supp_cmd_ || !dump_supp_cmd_->Run(RequestContext(p.HTTPRequest), params)) {
    return failed();
  }
  return api::zorvo::SupportDumpOK().WithPayload("success");
}

api::ResponderPtr SystemController::InitDirectory(sys::InitDirectoryParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto body = p.Body.value_or(models::InitDirectoryParams{});
  // The kind is resolved before anything is removed, so an unknown type leaves the present setup
  // untouched. The check below must not return, since the code after it reads the found entry.
  auto kind = DirectoryTypes().find(body.DirectoryType);
  if (kind == DirectoryTypes().end()) {
    helper::PanicCheckError(
        std::optional<Error>(Error::New("not found the matched directory type")),
        "CODE_DIRECTORY_PARAMS_INVALID");
  }
  // Both the SAML provider and the LDAP draft go, whichever kind follows. If either removal fails,
  // the new directory is not created.
  CheckError(ctx, idp_service_->DelSamlIdp(ctx));
  CheckError(ctx, directory_service_->DraftRemoveLdap(ctx));
  // These two kinds are set up through the identity provider service and need the organisation ID.
  // For example, "google-workspace" maps to "google-ldap" and goes this way, while "okta-ldap"
  // goes to the directory service, which is not given the ID.
  if (kind->second == "entra-id" || kind->second == "google-ldap") {
    CheckError(ctx, idp_service_->InitIdpByType(ctx, kind->second, body.OrganizationID));
  } else {
    CheckError(ctx, directory_service_->InitLdapByType(ctx, kind->second));
  }
  return Envelope<sys::InitDirectoryOK>();
}

api::ResponderPtr SystemController::GetLocalConfig(sys::IpcGetLocalConfigParams p) {
  // The key goes along with the value because the filter needs it to judge what may be shown.
  return WithData<sys::IpcGetLocalConfigOK>(WithoutSecrets(p.Key, local_configs_->Get(p.Key)));
}

}  // namespace tavix::controller
