// The staged-user listing and maintenance: the administrator's listing with
// each row matched anew against the platform, the rows bound to a platform
// user, undoing ignores, and clearing what a source staged.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "importer/import_errors.h"
#include "importer/import_service_impl.h"
#include "importer/sync_job.h"
#include "lib/errors/errs.h"

namespace tavix::importer {
namespace {

// A fraction of a second is cut off, not rounded: 10.9 s after the epoch gives 10.
int64_t UnixSeconds(const po::Time& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Bytes that are not valid UTF-8 are replaced in the output; the library's default handler would
// throw, and a log line could then fail the request.
std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The row's attributes as stored; null when the text is empty or not JSON.
models::Any AttributeOf(const po::ImportUser& row) {
  std::string text = row.Attribute.String();
  if (text.empty()) return models::Any();
  auto parsed = models::Any::Parse(text, models::NumberMode::kExact);
  return parsed ? std::move(*parsed) : models::Any();
}

models::Any GroupIdsOf(const po::ImportUser& row) {
  // A row without group ids gives null, while a row with an empty list gives an empty array.
  if (!row.GroupIDs) return models::Any();
  models::Any::Array ids;
  ids.reserve(row.GroupIDs->size());
  for (const auto& id : *row.GroupIDs) ids.emplace_back(id);
  return models::Any(std::move(ids));
}

// The fields both listings show; the match is left to the caller.
models::ImportUserPageItem PageItem(const po::ImportUser& row) {
  models::ImportUserPageItem item;
  item.ID = row.UniqueID;
  item.FirstName = row.FirstName.String();
  item.LastName = row.LastName.String();
  item.Email = row.Email.String();
  item.Attribute = AttributeOf(row);
  item.GroupIds = GroupIdsOf(row);
  item.Status = row.Status;
  // This is the match status as stored. `GetBindUser` shows it unchanged, while `ListImportUsers`
  // overwrites it with a fresh one and also sets `Action`, which is not filled in here.
  item.MatchStatus = row.MatchStatus;
  item.MatchUserID = row.MatchWorkerID;
  item.ThirdPartyID = row.ThirdPartyID;
  item.Type = row.Type;
  item.CreatedAt = UnixSeconds(row.CreatedAt);
  return item;
}

nlohmann::json RowsJson(const std::vector<po::ImportUser>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : rows) out.push_back(StagedRowJson(r, /*full=*/false));
  return out;
}

// The listing's filters; the ordering is the listing's own, never the caller's.
dao::ImportUserQuery ListingQuery(const model::ImportUserQuery& q) {
  dao::ImportUserQuery out;
  out.Source = q.Source;
  out.Key = q.Key;
  out.Page = q.PageQuery;
  out.Status = q.Status;
  out.MatchStatus = q.MatchStatus;
  out.Order = dao::ImportUserOrder::kAdminListing;
  return out;
}

// The settings as a log line may show them: without the bind password and
// the client secret.
std::string RedactedConfigText(const std::optional<model::LdapBaseConfig>& config) {
  if (!config) return "<nil>";
  // The secrets are cleared on a copy, because the caller goes on using the configuration after
  // logging it.
  model::LdapBaseConfig shown = *config;
  shown.BindPassword.clear();
  shown.ClientSecret.clear();
  auto text = shown.MarshalBinary();
  return text ? *text : std::string("{}");
}

}  // namespace

// Reads one page of rows, fetches the platform users their stored matches name in a single call,
// then matches each row anew. A row is therefore compared with the users named by this page, not
// with the whole platform. The new status goes into the answer only; the stored row is not updated
// here.
Result<ImportPage<models::ImportUserPageItem>> importService::ListImportUsers(
    const Context&, const model::ImportUserQuery& query) {
  // Asked once, so that the log texts below, some of which encode the whole page, are not built
  // when debug logging is off.
  const bool debug = d_.logger->Enabled(log::Level::kDebug);
  if (debug) {
    auto text = query.MarshalBinary();
    d_.logger->Debugf("[ListImportUsers] query: {}", text ? *text : std::string());
  }
  auto found = d_.import_user_dao->GetByQuery(ListingQuery(query));
  if (!found) {
    d_.logger->Warnf("[ListImportUsers] query: {}", found.error());
    return Fail(found.error());
  }
  ImportPage<models::ImportUserPageItem> out;
  out.page = found->page.value_or(model::PageResult{});
  // Set before the early return, so a page without rows answers with an empty list and not with an
  // absent one.
  out.items.emplace();
  if (found->rows.empty()) return out;

  gateway::StringList ids;
  ids.reserve(found->rows.size());
  // One entry per row, with empty and repeated ids passed on as they are; the answer is later
  // looked up by id, never by position.
  for (const auto& row : found->rows) ids.push_back(row.MatchWorkerID);
  if (debug) {
    d_.logger->Debugf("[ListImportUsers] cUsers: {}", Dump(RowsJson(found->rows)));
    d_.logger->Debugf("[ListImportUsers] matchUserIDs: {}", Dump(nlohmann::json(ids)));
  }
  auto answer = Proxy().ListUserByIDs(ids);
  if (!answer) return Fail(answer.error());
  std::vector<model::User> users;
  // An answer without users is no error: the rows are then matched against an empty set and still
  // listed.
  if (*answer && (*answer)->Users) users = std::move(*(*answer)->Users);
  if (debug) {
    model::UserList shown;
    shown.Users = users;
    auto text = shown.MarshalBinary();
    d_.logger->Debugf("[ListImportUsers] users: {}", text ? *text : std::string());
  }

  PlatformUsers keyed;
  keyed.Reserve(users.size());
  std::unordered_map<std::string, size_t> by_id;  // the last user of each id
  for (size_t i = 0; i < users.size(); ++i) {
    const model::User& u = users[i];
    by_id.insert_or_assign(u.UserId, i);
    keyed.Add(u);
  }

  // Read once for the page, and only after the empty-page return, so a listing without rows does
  // not touch the settings.
  auto settings = getOrInitImportSettings(query.Source);
  if (!settings) return Fail(settings.error());
  out.items->reserve(found->rows.size());
  for (const auto& row : found->rows) {
    // Just the names and the e-mail are filled in, so the row's attributes, groups and third-party
    // id have no part in this match.
    model::ImportUserDTO dto;
    dto.FirstName = row.FirstName.String();
    dto.LastName = row.LastName.String();
    dto.Email = row.Email.String();
    auto [match, status] =
        GetImportMatchStatus(keyed, dto, settings->Options.AllowPartialMatch);
    models::ImportUserPageItem item = PageItem(row);
    item.MatchStatus = status;
    item.Action = row.Action;
    if (match != nullptr) {
      // `MatchUser` is extra detail: if the user is not found by id, or its JSON cannot be written
      // or read back, the field stays unset and the row is listed with its new status.
      if (auto it = by_id.find(std::string(match->unique_id())); it != by_id.end()) {
        auto text = users[it->second].MarshalBinary();
        if (text) {
          if (auto any = models::Any::Parse(*text, models::NumberMode::kExact)) {
            item.MatchUser = std::move(*any);
          }
        }
      }
    }
    out.items->push_back(std::move(item));
  }
  return out;
}

// Lists the applied rows bound to one platform user. No source is set in the query, and the
// platform is not asked, so the items show the match as it was stored.
Result<std::vector<models::ImportUserPageItem>> importService::GetBindUser(
    const Context&, std::string_view user_id) {
  dao::ImportUserQuery q;
  q.Status = po::kImportUserApplied;
  q.MatchWorkerID = std::string(user_id);
  q.Order = dao::ImportUserOrder::kNewestFirst;
  auto found = d_.import_user_dao->GetByQuery(q);
  // Failures here and in `UndoIgnore` are wrapped in the directory error code, whereas
  // `ListImportUsers` returns the store's error as it came.
  if (!found) return Fail(errs::NewError(kCodeDirectoryError, found.error()));
  std::vector<models::ImportUserPageItem> out;
  out.reserve(found->rows.size());
  for (const auto& row : found->rows) out.push_back(PageItem(row));
  return out;
}

Status importService::UndoIgnore(const Context& ctx, define::ImportUserSource source,
                                 const models::ImportUndoIgnoreParams& params) {
  Status s = Ok();
  // `All` wins over `Users`: with both given, the ids are not looked at. With neither, or with an
  // empty list, nothing is written and the call succeeds.
  if (params.All) {
    s = d_.import_user_dao->UpdateStatusBySource(ctx, source, po::kImportUserPending);
  } else if (params.Users && !params.Users->empty()) {
    // Ids of another source's rows are left alone.
    s = d_.import_user_dao->UpdateSourceStatusByIDs(ctx, source, *params.Users,
                                                    po::kImportUserPending);
  }
  if (!s) return Fail(errs::NewError(kCodeDirectoryError, s.error()));
  return Ok();
}

Status importService::ClearUmConfirmUser(const Context& ctx, define::ImportUserSource source) {
  return d_.import_user_dao->DeleteUmConfirm(ctx, source);
}

// Clears the staged rows, the provision settings, the import records and the logs, in that order,
// then the platform's side. The first failure is returned at once and the later steps do not run,
// so the platform is only told after all local deletes have succeeded.
Status importService::ClearImportData(const Context& ctx, define::ImportUserSource source,
                                      const std::optional<model::LdapBaseConfig>& config) {
  if (d_.logger->Enabled(log::Level::kDebug)) {
    d_.logger->Debugf("[ClearImportData] source: {}, {}", static_cast<int64_t>(source),
                      RedactedConfigText(config));
  }
  if (auto s = d_.import_user_dao->DeleteAll(ctx, source); !s) return s;
  if (auto s = DelProvisionSettings(ctx, source); !s) return s;
  if (auto s = d_.import_record_dao->DeleteAll(ctx, source); !s) return s;
  if (auto s = d_.import_log_dao->DeleteAll(ctx, source); !s) return s;
  // Without a configuration there is no agent id to name to the platform, so the call ends with
  // the local data cleared.
  if (!config) return Ok();
  model::UpdateUsersPMParams params;
  params.PmID = config->AgentId;
  params.ClearAll = true;
  return Proxy().UpdateUsersProfileMaster(params);
}

}  // namespace tavix::importer
