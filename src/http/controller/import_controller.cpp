#include "http/controller/import_controller.h"

#include <string>
#include <utility>

#include "frame/helper/raise.h"
#include "http/controller/handler_pattern.h"

namespace tavix::controller {
namespace {

using helper::CheckError;
namespace imp = api::import_operations;

model::PageQuery PageOf(int64_t page_size, int64_t page_num) {
  model::PageQuery q;
  q.PageSize = page_size;
  q.PageNum = page_num;
  return q;
}

// The page's items as the envelope holds them. A page without items is
// "data" null for the staged users and [] for records and log lines.
enum class EmptyPage { kNull, kList };
template <typename T>
models::List<models::Ref<T>> Items(const models::List<T>& items, EmptyPage empty) {
  if (!items || items->empty()) {
    if (empty == EmptyPage::kNull) return std::nullopt;
    return std::vector<models::Ref<T>>{};
  }
  return std::vector<models::Ref<T>>(items->begin(), items->end());
}

// A stored OAuth token as answered: never its characters, only whether one
// is stored.
std::string HiddenToken(const std::string& token) { return token.empty() ? "" : "***"; }

}  // namespace

ImportController::ImportController(
    std::shared_ptr<importer::ImportService> import_user_service,
    std::shared_ptr<directory::LdapSpecificUserSyncCmd> ldap_single_user_sync_cmd)
    : import_user_service_(std::move(import_user_service)),
      ldap_single_user_sync_cmd_(std::move(ldap_single_user_sync_cmd)) {}

api::ResponderPtr ImportController::ImportFetch(imp::ImportFetchParams p) {
  auto source = SourceOfKey(p.Source);
  Context ctx = RequestContext(p.HTTPRequest);
  model::ImportDataSourceQuery query;
  query.Source = source;
  query.Trigger = "manual";
  if (p.Body) {
    query.ImportType = p.Body->ImportType;
    query.Options = p.Body->Options;
  }
  auto meta = import_user_service_->FetchUserBySource(ctx, source, std::move(query));
  CheckError(ctx, meta);
  return WithData<imp::ImportConfirmOK>(std::move(*meta));
}

api::ResponderPtr ImportController::ImportProgress(imp::ImportProgressParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto meta = import_user_service_->GetProgressBar(ctx, p.TaskID);
  CheckError(ctx, meta);
  return WithData<imp::ImportConfirmOK>(std::move(*meta));
}

api::ResponderPtr ImportController::ImportUserList(imp::ImportUserListParams p) {
  auto source = SourceOfKey(p.Source);
  Context ctx = RequestContext(p.HTTPRequest);
  model::ImportUserQuery query;
  query.Source = source;
  query.PageQuery = PageOf(p.PageSize, p.PageNum);
  if (p.ImportSearchParams) {
    const auto& body = *p.ImportSearchParams;
    query.Key = body.Key;
    if (body.MatchStatus != 0) query.MatchStatus = body.MatchStatus;
    query.Status = body.Status != 0 ? body.Status : 1;
  }
  auto page = import_user_service_->ListImportUsers(ctx, query);
  CheckError(ctx, page);
  return Page<imp::ImportUserListOK>(page->page, Items(page->items, EmptyPage::kNull));
}

api::ResponderPtr ImportController::ImportConfirm(imp::ImportConfirmParams p) {
  auto source = SourceOfKey(p.Source);
  Context ctx = RequestContext(p.HTTPRequest);
  auto meta =
      import_user_service_->ImportConfirm(ctx, source, p.Body.value_or(models::ConfirmParams{}));
  CheckError(ctx, meta);
  return WithData<imp::ImportConfirmOK>(std::move(*meta));
}

api::ResponderPtr ImportController::GetImportResult(imp::ImportResultParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto result = import_user_service_->GetImportResult(ctx, p.TaskID);
  CheckError(ctx, result);
  return WithData<imp::ImportResultOK>(std::move(*result));
}

api::ResponderPtr ImportController::ImportUndoIgnore(imp::ImportUndoIgnoreParams p) {
  auto source = SourceOfKey(p.Source);
  Context ctx = RequestContext(p.HTTPRequest);
  CheckError(ctx,
             import_user_service_->UndoIgnore(
                 ctx, source, p.ImportUndoIgnoreParams.value_or(models::ImportUndoIgnoreParams{})));
  return Envelope<imp::ImportUndoIgnoreOK>();
}

api::ResponderPtr ImportController::ClearUmConfirmImportUser(imp::ImportClearUmConfirmParams p) {
  auto source = SourceOfKey(p.Source);
  Context ctx = RequestContext(p.HTTPRequest);
  CheckError(ctx, import_user_service_->ClearUmConfirmUser(ctx, source));
  return Envelope<imp::ImportClearUmConfirmOK>();
}

api::ResponderPtr ImportController::ImportRecords(imp::ImportRecordsParams p) {
  auto source = SourceOfKey(p.Source);
  Context ctx = RequestContext(p.HTTPRequest);
  model::ImportRecordQuery query;
  query.Source = source;
  query.PageQuery = PageOf(p.PageSize, p.PageNum);
  if (p.ImportSearchParams) {
    query.Trigger = p.ImportSearchParams->Trigger;
    query.Status = p.ImportSearchParams->Status;
  }
  auto page = import_user_service_->ImportRecords(ctx, query);
  CheckError(ctx, page);
  return Page<imp::ImportRecordsOK>(page->page, Items(page->items, EmptyPage::kList));
}

api::ResponderPtr ImportController::ImportLogs(imp::ImportLogsParams p) {
  auto source = SourceOfKey(p.Source);
  Context ctx = RequestContext(p.HTTPRequest);
  model::ImportLogQuery query;
  query.Source = source;
  query.PageQuery = PageOf(p.PageSize, p.PageNum);
  if (p.ImportSearchParams) {
    query.RecordID = p.ImportSearchParams->RecordID;
    query.Key = p.ImportSearchParams->Key;
    query.Trigger = p.ImportSearchParams->Trigger;
    query.Action = p.ImportSearchParams->Action;
  }
  auto page = import_user_service_->ImportLogs(ctx, query);
  CheckError(ctx, page);
  return Page<imp::ImportLogsOK>(page->page, Items(page->items, EmptyPage::kList));
}

api::ResponderPtr ImportController::ImportBindUser(imp::ImportBindUserParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto users = import_user_service_->GetBindUser(ctx, p.UserID);
  CheckError(ctx, users);
  return WithData<imp::ImportBindUserOK>(
      std::vector<models::Ref<models::ImportUserPageItem>>(users->begin(), users->end()));
}

api::ResponderPtr ImportController::OpenImportAuthorize(imp::ImportAuthorizeParams p) {
  auto source = SourceOfKey(p.Source);
  Context ctx = RequestContext(p.HTTPRequest);
  auto url = import_user_service_->OpenImportAuthorize(source);
  CheckError(ctx, url);
  return WithData<imp::ImportAuthorizeOK>(std::move(*url));
}

api::ResponderPtr ImportController::GetCloudDirectoryBaseConfig(
    api::ldap::GetCloudDirectoryBaseConfigParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto config = import_user_service_->GetOauthImportBaseConfig(ctx);
  CheckError(ctx, config);
  models::CloudDirectoryBaseConfig data;
  data.Company = config->Company;
  data.Actor = config->Actor;
  data.OauthImpl = config->OauthImpl;
  data.AddedAt = config->CreatedAt;
  data.LastImportedAt = config->LastImportedAt;
  data.IsAuth = config->IsAuth;
  models::Any::Object certificate;
  certificate["AccessToken"] = models::Any(HiddenToken(config->Certificate.AccessToken));
  certificate["RefreshToken"] = models::Any(HiddenToken(config->Certificate.RefreshToken));
  certificate["ExpireIn"] = models::Any(config->Certificate.ExpireIn);
  data.Certificate = models::Any(std::move(certificate));
  return WithData<api::ldap::GetCloudDirectoryBaseConfigOK>(std::move(data));
}

api::ResponderPtr ImportController::RemoveCloudDirectoryBaseConfig(
    api::ldap::RemoveCloudDirectoryParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  CheckError(ctx, import_user_service_->RemoveOauthImportBaseConfig(ctx));
  return Envelope<api::ldap::RemoveCloudDirectoryOK>();
}

api::ResponderPtr ImportController::GetProvisionSettings(imp::GetImportProvisionSettingsParams p) {
  auto source = SourceOfKey(p.Source);
  Context ctx = RequestContext(p.HTTPRequest);
  auto settings = import_user_service_->GetProvisionSettings(ctx, source);
  CheckError(ctx, settings);
  return WithData<imp::GetImportProvisionSettingsOK>(std::move(*settings));
}

api::ResponderPtr ImportController::SaveProvisionSettings(
    imp::SaveImportProvisionSettingsParams p) {
  auto source = SourceOfKey(p.Source);
  Context ctx = RequestContext(p.HTTPRequest);
  auto saved = import_user_service_->SaveProvisionSettings(
      ctx, source, p.Body.value_or(models::ProvisionSettings{}));
  CheckError(ctx, saved);
  return WithData<imp::GetImportProvisionSettingsOK>(std::move(*saved));
}

api::ResponderPtr ImportController::GetSafeguard(imp::GetSafeguardParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto safeguard = import_user_service_->GetSafeguard();
  CheckError(ctx, safeguard);
  return WithData<imp::GetSafeguardOK>(std::move(*safeguard));
}

api::ResponderPtr ImportController::SaveSafeguard(imp::SaveSafeguardParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto saved = import_user_service_->SaveSafeguard(p.Body.value_or(models::Safeguard{}));
  CheckError(ctx, saved);
  return WithData<imp::GetSafeguardOK>(std::move(*saved));
}

api::ResponderPtr ImportController::GetPmInfo(imp::GetProfileMasterInfoParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto info = import_user_service_->GetPmInfo(ctx, p.PmID);
  CheckError(ctx, info);
  return WithData<imp::GetProfileMasterInfoOK>(std::move(*info));
}

api::ResponderPtr ImportController::TestAutoImport(imp::TestAutoImportParams p) {
  Context ctx = Context::Background();
  CheckError(ctx, import_user_service_->ScheduleImport(
                      ctx, static_cast<define::ImportUserSource>(p.Source), true));
  return Envelope<imp::GetProfileMasterInfoOK>();
}

api::ResponderPtr ImportController::ImportFetchSingleUser(imp::ImportFetchSingleUserParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  CheckError(ctx, ldap_single_user_sync_cmd_->Run(ctx, p.UserID));
  return Envelope<imp::ImportFetchSingleUserOK>();
}

}  // namespace tavix::controller
