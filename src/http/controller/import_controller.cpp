/*
 * Serves the user import over HTTP: a fetch stages users from a source, the staged list is read
 * and confirmed, and results, records and logs can be looked up afterwards. Handlers translate the
 * path's source key and the optional body into a query or parameters, call the import service and
 * wrap the result. The controller itself keeps no progress between requests; runs are identified
 * to the service by source or task ID. Listings share SourcePageQuery and PageAnswer, which keep
 * paging and the form of an empty page the same across them.
 */
#include "http/controller/import_controller.h"

#include <string>
#include <utility>

#include "frame/helper/raise.h"
#include "http/controller/handler_pattern.h"
#include "lib/errors/errs.h"

namespace tavix::controller {
namespace {

using helper::CheckError;
namespace imp = api::import_operations;

// Both arguments have the same type, so a swapped call would still compile: the size comes first,
// then the number. The values are passed on as sent, with no range check here.
model::PageQuery PageOf(int64_t page_size, int64_t page_num) {
  model::PageQuery q;
  q.PageSize = page_size;
  q.PageNum = page_num;
  return q;
}

// The page's items as the envelope holds them. A page without items is
// "data" null for the staged users and [] for records and log lines.
enum class EmptyPage { kNull, kList };
// A missing list and a list with no elements are treated alike, and only the caller's choice
// decides the answer: nullopt for kNull, an engaged empty vector for kList. Otherwise each element
// is copied into a new vector of references, so the service's list is left unchanged.
template <typename T>
models::List<models::Ref<T>> Items(const models::List<T>& items, EmptyPage empty) {
  if (!items || items->empty()) {
    if (empty == EmptyPage::kNull) return std::nullopt;
    return std::vector<models::Ref<T>>{};
  }
  return std::vector<models::Ref<T>>(items->begin(), items->end());
}

// The listing query of a path's source and page.
template <typename Query, typename Params>
Query SourcePageQuery(const Params& p) {
  // Works for any query type with Source and PageQuery members; filters stay at their defaults
  // until the handler sets them.
  Query query;
  query.Source = SourceOfKey(p.Source);
  query.PageQuery = PageOf(p.PageSize, p.PageNum);
  return query;
}

// A listing's page checked and answered in the page envelope.
template <typename OK, typename R>
api::ResponderPtr PageAnswer(const Context& ctx, const R& page, EmptyPage empty) {
  // Raises on a failed result, so the page and its items below are there to be read.
  CheckError(ctx, page);
  return Page<OK>(page->page, Items(page->items, empty));
}

// A stored OAuth token as answered: never its characters, only whether one
// is stored.
std::string HiddenToken(const std::string& token) { return token.empty() ? "" : "***"; }

}  // namespace

// Neither pointer is checked here or in the handlers, which dereference them directly, so both
// must be set.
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
  // Marks the run as started by a person's request. The body cannot override it, since only the
  // import type and options are taken from there.
  query.Trigger = "manual";
  // Without a body the type and options keep the query's defaults, and the fetch still starts.
  if (p.Body) {
    query.ImportType = p.Body->ImportType;
    query.Options = p.Body->Options;
  }
  return DataOf<imp::ImportConfirmOK>(
      ctx, import_user_service_->FetchUserBySource(ctx, source, std::move(query)));
}

api::ResponderPtr ImportController::ImportProgress(imp::ImportProgressParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  return DataOf<imp::ImportConfirmOK>(ctx, import_user_service_->GetProgressBar(ctx, p.TaskID));
}

api::ResponderPtr ImportController::ImportUserList(imp::ImportUserListParams p) {
  auto query = SourcePageQuery<model::ImportUserQuery>(p);
  Context ctx = RequestContext(p.HTTPRequest);
  if (p.ImportSearchParams) {
    const auto& body = *p.ImportSearchParams;
    query.Key = body.Key;
    // 0 stands for not sent, so the filter is left unset and a caller cannot ask for a match
    // status of 0.
    if (body.MatchStatus != 0) query.MatchStatus = body.MatchStatus;
    // A body with status 0 is searched with 1, while a body with status 2 keeps 2. Without any
    // body this line is not reached and the query's own default applies.
    query.Status = body.Status != 0 ? body.Status : 1;
  }
  return PageAnswer<imp::ImportUserListOK>(ctx, import_user_service_->ListImportUsers(ctx, query),
                                           EmptyPage::kNull);
}

api::ResponderPtr ImportController::ImportConfirm(imp::ImportConfirmParams p) {
  auto source = SourceOfKey(p.Source);
  Context ctx = RequestContext(p.HTTPRequest);
  auto started =
      import_user_service_->ImportConfirm(ctx, source, p.Body.value_or(models::ConfirmParams{}));
  // A run that ended, or one never seen, is refused with why and what to do
  // instead: the administrator is to start a new fetch.
  if (!started) {
    // An error without a code, or with another code, falls through to the common answer below.
    // Only the finished-task code gets a refusal with its reason.
    if (auto coded = errs::FindCoded(started.error());
        coded && coded->GetErrorCode() == importer::kCodeImportTaskDone) {
      return Refusal<imp::ImportConfirmOK>(importer::kCodeImportTaskDone, coded->GetReason());
    }
  }
  // Reached by a started import and by the remaining failures alike; DataOf gets the result
  // unchecked.
  return DataOf<imp::ImportConfirmOK>(ctx, started);
}

api::ResponderPtr ImportController::GetImportResult(imp::ImportResultParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  return DataOf<imp::ImportResultOK>(ctx, import_user_service_->GetImportResult(ctx, p.TaskID));
}

api::ResponderPtr ImportController::ImportUndoIgnore(imp::ImportUndoIgnoreParams p) {
  auto source = SourceOfKey(p.Source);
  Context ctx = RequestContext(p.HTTPRequest);
  // A missing body is passed as default parameters, leaving it to the service what an empty
  // selection means.
  return Checked<imp::ImportUndoIgnoreOK>(
      ctx, import_user_service_->UndoIgnore(
               ctx, source, p.ImportUndoIgnoreParams.value_or(models::ImportUndoIgnoreParams{})));
}

api::ResponderPtr ImportController::ClearUmConfirmImportUser(imp::ImportClearUmConfirmParams p) {
  auto source = SourceOfKey(p.Source);
  Context ctx = RequestContext(p.HTTPRequest);
  return Checked<imp::ImportClearUmConfirmOK>(
      ctx, import_user_service_->ClearUmConfirmUser(ctx, source));
}

api::ResponderPtr ImportController::ImportRecords(imp::ImportRecordsParams p) {
  auto query = SourcePageQuery<model::ImportRecordQuery>(p);
  Context ctx = RequestContext(p.HTTPRequest);
  // Both filters are copied as sent. Unlike in ImportUserList, a zero value is not replaced or
  // taken as unset here.
  if (p.ImportSearchParams) {
    query.Trigger = p.ImportSearchParams->Trigger;
    query.Status = p.ImportSearchParams->Status;
  }
  return PageAnswer<imp::ImportRecordsOK>(ctx, import_user_service_->ImportRecords(ctx, query),
                                          EmptyPage::kList);
}

api::ResponderPtr ImportController::ImportLogs(imp::ImportLogsParams p) {
  auto query = SourcePageQuery<model::ImportLogQuery>(p);
  Context ctx = RequestContext(p.HTTPRequest);
  // Without a body no filter is set, and the listing is narrowed only by source and page.
  if (p.ImportSearchParams) {
    query.RecordID = p.ImportSearchParams->RecordID;
    query.Key = p.ImportSearchParams->Key;
    query.Trigger = p.ImportSearchParams->Trigger;
    query.Action = p.ImportSearchParams->Action;
  }
  return PageAnswer<imp::ImportLogsOK>(ctx, import_user_service_->ImportLogs(ctx, query),
                                       EmptyPage::kList);
}

api::ResponderPtr ImportController::ImportBindUser(imp::ImportBindUserParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  return ListOf<imp::ImportBindUserOK>(ctx, import_user_service_->GetBindUser(ctx, p.UserID));
}

api::ResponderPtr ImportController::OpenImportAuthorize(imp::ImportAuthorizeParams p) {
  auto source = SourceOfKey(p.Source);
  Context ctx = RequestContext(p.HTTPRequest);
  // The service needs just the source; the context serves only to build the answer.
  return DataOf<imp::ImportAuthorizeOK>(ctx, import_user_service_->OpenImportAuthorize(source));
}

api::ResponderPtr ImportController::GetCloudDirectoryBaseConfig(
    api::ldap::GetCloudDirectoryBaseConfigParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  auto config = import_user_service_->GetOauthImportBaseConfig(ctx);
  // Has to pass before the fields are read, as config holds nothing after a failure.
  CheckError(ctx, config);
  models::CloudDirectoryBaseConfig data;
  data.Company = config->Company;
  data.Actor = config->Actor;
  data.OauthImpl = config->OauthImpl;
  data.AddedAt = config->CreatedAt;
  data.LastImportedAt = config->LastImportedAt;
  data.IsAuth = config->IsAuth;
  // Built field by field so that the stored tokens are not copied into the answer. A token "abc"
  // goes out as "***" and an empty one as "", which still shows whether one is stored. A secret
  // added to the certificate later must go through HiddenToken too.
  models::Any::Object certificate;
  certificate["AccessToken"] = models::Any(HiddenToken(config->Certificate.AccessToken));
  certificate["RefreshToken"] = models::Any(HiddenToken(config->Certificate.RefreshToken));
  // The expiry is no secret and is answered as stored.
  certificate["ExpireIn"] = models::Any(config->Certificate.ExpireIn);
  data.Certificate = models::Any(std::move(certificate));
  return WithData<api::ldap::GetCloudDirectoryBaseConfigOK>(std::move(data));
}

api::ResponderPtr ImportController::RemoveCloudDirectoryBaseConfig(
    api::ldap::RemoveCloudDirectoryParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  return Checked<api::ldap::RemoveCloudDirectoryOK>(
      ctx, import_user_service_->RemoveOauthImportBaseConfig(ctx));
}

api::ResponderPtr ImportController::GetProvisionSettings(imp::GetImportProvisionSettingsParams p) {
  auto source = SourceOfKey(p.Source);
  Context ctx = RequestContext(p.HTTPRequest);
  return DataOf<imp::GetImportProvisionSettingsOK>(
      ctx, import_user_service_->GetProvisionSettings(ctx, source));
}

api::ResponderPtr ImportController::SaveProvisionSettings(
    imp::SaveImportProvisionSettingsParams p) {
  auto source = SourceOfKey(p.Source);
  Context ctx = RequestContext(p.HTTPRequest);
  // Uses the same answer type as GetProvisionSettings, so a client can read both replies alike. A
  // missing body is handed over as default settings and is not refused here.
  return DataOf<imp::GetImportProvisionSettingsOK>(
      ctx, import_user_service_->SaveProvisionSettings(
               ctx, source, p.Body.value_or(models::ProvisionSettings{})));
}

api::ResponderPtr ImportController::GetSafeguard(imp::GetSafeguardParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  // Neither a source nor the context is passed, so the safeguard is one setting and not one for
  // each source.
  return DataOf<imp::GetSafeguardOK>(ctx, import_user_service_->GetSafeguard());
}

api::ResponderPtr ImportController::SaveSafeguard(imp::SaveSafeguardParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  models::Safeguard body = p.Body.value_or(models::Safeguard{});
  // Checked before saving, so refused values are not stored. A missing body becomes a default
  // safeguard and goes through the same check.
  if (auto refusal = importer::SafeguardRefusal(body)) {
    return Refusal<imp::GetSafeguardOK>("CODE_DIRECTORY_PARAMS_INVALID", std::move(*refusal));
  }
  return DataOf<imp::GetSafeguardOK>(ctx, import_user_service_->SaveSafeguard(body));
}

api::ResponderPtr ImportController::GetPmInfo(imp::GetProfileMasterInfoParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  return DataOf<imp::GetProfileMasterInfoOK>(ctx, import_user_service_->GetPmInfo(ctx, p.PmID));
}

api::ResponderPtr ImportController::TestAutoImport(imp::TestAutoImportParams p) {
  // Uses a background context in place of the request's, so the import is not bound to the request
  // that started it.
  Context ctx = Context::Background();
  return Checked<imp::GetProfileMasterInfoOK>(
      ctx, import_user_service_->ScheduleImport(
               ctx, static_cast<define::ImportUserSource>(p.Source), true));
}

api::ResponderPtr ImportController::ImportFetchSingleUser(imp::ImportFetchSingleUserParams p) {
  Context ctx = RequestContext(p.HTTPRequest);
  // Goes to the directory's single-user command and not to the import service, so none of the
  // staging and confirming above is involved in this handler.
  return Checked<imp::ImportFetchSingleUserOK>(ctx, ldap_single_user_sync_cmd_->Run(ctx, p.UserID));
}

}  // namespace tavix::controller
