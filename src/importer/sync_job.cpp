#include "importer/sync_job.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "data/directory/settings.h"
#include "frame/cfgs/config_keys.h"
#include "frame/cfgs/local_configs_json.h"
#include "frame/helper/convert.h"
#include "importer/import_service_impl.h"
#include "lib/strings/upper_case.h"
#include "lib/utils/random.h"
#include "lib/utils/text.h"

namespace tavix::importer {
namespace {

constexpr std::string_view kDeactivated = "DEACTIVATED";
constexpr int kPlatformReadAttempts = 3;

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string NameKey(std::string_view first, std::string_view last) {
  std::string key = strings::ToUpperSimple(first);
  key.push_back('\0');
  key += strings::ToUpperSimple(last);
  return key;
}

bool RefusesUpdates(const PlatformUser& u) {
  return u.allow_directory_update_attributes.has_value() && !*u.allow_directory_update_attributes;
}

std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json UserJson(const model::ImportUserDTO& u) {
  auto text = u.MarshalBinary();
  if (!text) return nullptr;
  return nlohmann::json::parse(*text, nullptr, false);
}

nlohmann::json PlatformUserJson(const PlatformUser* u) {
  if (u == nullptr) return nullptr;
  return {{"unique_id", u->unique_id}, {"first_name", u->first_name}, {"last_name", u->last_name},
          {"email", u->email},         {"user_email", u->user_email}, {"status", u->status}};
}

nlohmann::json RowJson(const po::ImportUser& r) {
  return {{"unique_id", r.UniqueID},
          {"third_party_id", r.ThirdPartyID},
          {"first_name", r.FirstName.String()},
          {"last_name", r.LastName.String()},
          {"email", r.Email.String()},
          {"status", r.Status},
          {"match_status", r.MatchStatus},
          {"match_worker_id", r.MatchWorkerID},
          {"action", r.Action},
          {"group_ids", r.GroupIDs.value_or(std::vector<std::string>{})},
          {"type", r.Type}};
}

std::set<std::string> AsSet(const po::Strs& ids) {
  if (!ids) return {};
  return std::set<std::string>(ids->begin(), ids->end());
}

// Attribute texts are equal when they decode to equal JSON values (object
// members in any order); texts that do not decode are compared as they are.
bool SameAttributes(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto ja = nlohmann::json::parse(a, nullptr, false);
  auto jb = nlohmann::json::parse(b, nullptr, false);
  if (ja.is_discarded() || jb.is_discarded()) return false;
  return ja == jb;
}

// Up to three attempts, one right after the other.
template <typename T, typename Read>
Result<T> ReadWithRetry(const log::LoggerPtr& log, std::string_view what, Read read,
                        bool log_index) {
  std::optional<Error> last;
  for (int i = 0; i < kPlatformReadAttempts; ++i) {
    auto r = read();
    if (r) return r;
    last = r.error();
    if (log_index) {
      log->Warnf("[importData] {} index: {},err: {}", what, i, *last);
    } else {
      log->Warnf("[importData] {} err: {}", what, *last);
    }
  }
  log->Warnf("[importData] {} runInx: {}, err: {}", what, kPlatformReadAttempts, *last);
  return Fail(*last);
}

}  // namespace

std::string EmailKey(std::string_view email) { return AsciiLower(utils::TrimSpace(email)); }

void PlatformUsers::Reserve(size_t n) {
  users_.reserve(n);
  by_email_.reserve(n);
  by_id_.reserve(n);
}

void PlatformUsers::Add(PlatformUser user) {
  auto at = static_cast<uint32_t>(users_.size());
  if (user.user_email.empty()) user.user_email = user.email;
  std::string email_key = user.user_email.empty() ? user.unique_id : EmailKey(user.user_email);
  by_email_.insert_or_assign(std::move(email_key), at);
  by_id_.insert_or_assign(user.unique_id, at);
  by_name_.try_emplace(NameKey(user.first_name, user.last_name), at);
  users_.push_back(std::move(user));
}

const PlatformUser* PlatformUsers::ByEmail(std::string_view email) const {
  auto it = by_email_.find(std::string(email));
  return it == by_email_.end() ? nullptr : &users_[it->second];
}

const PlatformUser* PlatformUsers::ById(std::string_view id) const {
  auto it = by_id_.find(std::string(id));
  return it == by_id_.end() ? nullptr : &users_[it->second];
}

const PlatformUser* PlatformUsers::ByName(std::string_view first, std::string_view last) const {
  auto it = by_name_.find(NameKey(first, last));
  return it == by_name_.end() ? nullptr : &users_[it->second];
}

Result<SyncJobContextPtr> GetSyncJobContext(importService& service, std::string import_type,
                                            define::ImportUserSource source) {
  auto settings = service.getOrInitImportSettings(source);
  if (!settings) return Fail(settings.error());
  auto out = std::make_shared<SyncJobContext>();
  out->service = &service;
  out->Options = settings->Options;
  out->ImportType = std::move(import_type);
  out->Source = source;
  const log::LoggerPtr& log = service.logger();

  model::SimpleUserQueryParams all;
  all.AllUsers = true;
  auto users = ReadWithRetry<std::vector<model::User>>(
      log, "GetAllSimpleUserList", [&] { return service.Proxy().GetAllSimpleUserList(all); }, true);
  if (!users) return Fail(users.error());
  auto groups = ReadWithRetry<std::map<std::string, gateway::StringList>>(
      log, "ListAllUserInGroups", [&] { return service.Proxy().ListAllUserInGroups(); }, false);
  if (!groups) return Fail(groups.error());

  out->Users.Reserve(users->size());
  for (model::User& u : *users) {
    out->Users.Add(PlatformUser{std::move(u.UserId), std::move(u.FirstName), std::move(u.LastName),
                                std::move(u.Email), std::move(u.UserEmail), std::move(u.Status),
                                u.AllowDirectoryUpdateAttributes});
  }
  for (auto& [id, ids] : *groups) out->AllUserInGroups.emplace(id, std::move(ids));

  model::LdapBaseConfig base;
  if (auto found = cfgs::GetJson(*service.deps().cfg, cfgs::kLdapConfigBase, base);
      found && *found) {
    out->PmID = base.AgentId;
  }
  return SyncJobContextPtr(std::move(out));
}

std::pair<const PlatformUser*, po::MatchStatus> GetImportMatchStatus(
    const PlatformUsers& users, const model::ImportUserDTO& user, int64_t allow_partial_match) {
  if (const PlatformUser* u = users.ByEmail(EmailKey(user.Email))) return {u, po::kMatchExact};
  if (allow_partial_match == 1) {
    if (const PlatformUser* u = users.ByName(user.FirstName, user.LastName)) {
      return {u, po::kMatchPartial};
    }
  }
  return {nullptr, po::kMatchNone};
}

po::ImportUser SyncJob::getImportUser(std::string unique_id, const PlatformUser* match,
                                      po::MatchStatus status) const {
  po::ImportUser row;
  row.UniqueID = std::move(unique_id);
  row.Source = job_ctx_->Source;
  row.FirstName = db::CipherText(user_.FirstName);
  row.LastName = db::CipherText(user_.LastName);
  row.Email = db::CipherText(user_.Email);
  std::string attribute = "null";
  if (user_.Attribute) {
    if (auto text = models::EncodeValue(*user_.Attribute)) attribute = std::move(*text);
  }
  row.Attribute = db::CipherText(std::move(attribute));
  row.ThirdPartyID = user_.ID;
  row.Status = po::kImportUserPending;
  row.MatchStatus = status;
  if (match != nullptr) row.MatchWorkerID = match->unique_id;
  row.GroupIDs = user_.QrvGroupsIds.value_or(std::vector<std::string>{});
  row.Action = po::kActionNew;
  row.Type = job_ctx_->ImportType;
  return row;
}

models::ImportResultUser SyncJob::Do(const Context&) {
  const log::LoggerPtr& log = job_ctx_->service->logger();
  auto [first, last] = helper::GetFirstAndLastNameFromEmail(user_.Email);
  if (utils::TrimSpace(user_.FirstName).empty()) user_.FirstName = first;
  if (utils::TrimSpace(user_.LastName).empty()) user_.LastName = last;

  models::ImportResultUser result;
  result.ThirdUserID = user_.ID;
  result.FirstName = user_.FirstName;
  result.LastName = user_.LastName;
  result.Email = user_.Email;
  result.Action = po::kActionNew;
  if (utils::TrimSpace(user_.ID).empty()) {
    result.FailMsg = "empty id";
    return result;
  }

  auto& store = *job_ctx_->service->deps().import_user_dao;
  auto old = store.GetByThirdID(job_ctx_->Source, user_.ID);
  if (!old) {
    result.FailMsg = old.error().Text();
    return result;
  }
  if (log->Enabled(log::Level::kDebug)) {
    log->Debugf("[import do] old import user {}, {}", old->has_value(),
                *old ? Dump(RowJson(**old)) : std::string("null"));
  }
  if (*old) {
    if (auto s = collectExistUser(**old); !s) {
      result.FailMsg = s.error().Text();
    } else {
      result.ImportUserID = (*old)->UniqueID;
    }
    return result;
  }

  auto [match, status] =
      GetImportMatchStatus(job_ctx_->Users, user_, job_ctx_->Options.AllowPartialMatch);
  if (log->Enabled(log::Level::kDebug)) {
    log->Debugf("[import do] GetImportMatchStatus {}, {}, {}", Dump(UserJson(user_)),
                Dump(PlatformUserJson(match)), status);
  }
  po::ImportUser row = getImportUser(utils::NewUUID(), match, status);
  if (match != nullptr)
    row.Action = match->status == kDeactivated ? po::kActionReactivate : po::kActionMerge;
  if (user_.SourceStatus != model::UserAttributeStatus::kNormal) row.Action = po::kActionIgnore;
  if (auto s = store.Insert(row); !s) {
    result.FailMsg = s.error().Text();
  } else {
    result.ImportUserID = row.UniqueID;
  }
  return result;
}

// Rows that are pending, or ignored rows whose source status changed.
Status SyncJob::restagePending(po::ImportUser& row) {
  const PlatformUser* match = nullptr;
  po::MatchStatus status = po::kMatchNone;
  const PlatformUser* bound =
      row.MatchStatus == po::kMatchBound ? job_ctx_->Users.ById(row.MatchWorkerID) : nullptr;
  if (bound != nullptr) {
    match = bound;
    status = po::kMatchBound;
  } else {
    std::tie(match, status) =
        GetImportMatchStatus(job_ctx_->Users, user_, job_ctx_->Options.AllowPartialMatch);
  }
  const log::LoggerPtr& log = job_ctx_->service->logger();
  if (log->Enabled(log::Level::kDebug)) {
    log->Debugf("[import do] GetImportMatchStatus {}, {}, {}", Dump(UserJson(user_)),
                Dump(PlatformUserJson(match)), status);
  }
  po::ImportUser rebuilt = getImportUser(row.UniqueID, match, status);
  rebuilt.Action = match != nullptr ? po::kActionMerge : po::kActionNew;
  if (user_.SourceStatus != model::UserAttributeStatus::kNormal) rebuilt.Action = po::kActionIgnore;
  return job_ctx_->service->deps().import_user_dao->Update(rebuilt);
}

Status SyncJob::collectExistUser(po::ImportUser& row) {
  const SyncJobContext& jc = *job_ctx_;
  auto& store = *jc.service->deps().import_user_dao;
  const log::LoggerPtr& log = jc.service->logger();

  if (row.Status == po::kImportUserIgnored) {
    nlohmann::json attributes = row.GetAttribute();
    auto it = attributes.find("status");
    if (it == attributes.end() || !it->is_number() ||
        it->get<double>() == static_cast<double>(user_.SourceStatus)) {
      return Ok();
    }
    return restagePending(row);
  }
  if (row.Status == po::kImportUserPending) return restagePending(row);
  if (row.Status != po::kImportUserApplied || jc.Options.ProfileMaster != 1) return Ok();

  const PlatformUser* bound = jc.Users.ById(row.MatchWorkerID);
  if (bound == nullptr) {
    auto [match, status] = GetImportMatchStatus(jc.Users, user_, jc.Options.AllowPartialMatch);
    if (log->Enabled(log::Level::kDebug)) {
      log->Debugf("[import do] GetImportMatchStatus {}, {}, {}", Dump(UserJson(user_)),
                  Dump(PlatformUserJson(match)), status);
    }
    po::ImportUser rebuilt = getImportUser(row.UniqueID, match, status);
    rebuilt.Action = match != nullptr ? po::kActionMerge : po::kActionNew;
    return store.Update(rebuilt);
  }

  po::ImportUser rebuilt = getImportUser(row.UniqueID, bound, po::kMatchExact);
  if (bound->status == kDeactivated) {
    if (jc.Options.ReactivateDeactivatedUser != 1) return Ok();
    if (row.Action == po::kActionReactivate && RefusesUpdates(*bound)) return Ok();
    rebuilt.Action = po::kActionReactivate;
    return store.Update(rebuilt);
  }
  bool source_changed = checkOldImportUserNeedUpdate(row, rebuilt);
  if (source_changed) {
    rebuilt.Status = po::kImportUserApplied;
    rebuilt.Action = po::kActionUpdate;
  }
  bool platform_differs = checkMatchUserNeedUpdate(rebuilt, *bound);
  if (platform_differs) {
    rebuilt.Status = po::kImportUserPending;
    rebuilt.Action = po::kActionUpdate;
  } else if (source_changed && log->Enabled(log::Level::kDebug)) {
    auto groups = jc.AllUserInGroups.find(bound->unique_id);
    log->Debugf("[checkNeedUpdate] update not match: new user: ({}), qrvUser: ({}), group: ({})",
                Dump(RowJson(rebuilt)), Dump(PlatformUserJson(bound)),
                Dump(groups == jc.AllUserInGroups.end() ? nlohmann::json::array()
                                                        : nlohmann::json(groups->second)));
  }
  if (!source_changed && !platform_differs) return Ok();
  return store.Update(rebuilt);
}

bool SyncJob::checkOldImportUserNeedUpdate(const po::ImportUser& old_row,
                                           const po::ImportUser& new_row) const {
  const log::LoggerPtr& log = job_ctx_->service->logger();
  if (AsciiLower(old_row.Email.String()) != AsciiLower(new_row.Email.String())) {
    log->Debugf("[checkImportUserNeedUpdate] email not match: {}, {}", old_row.Email.String(),
                new_row.Email.String());
    return true;
  }
  if (old_row.LastName.String() != new_row.LastName.String()) {
    log->Debugf("[checkImportUserNeedUpdate] last name not match: {}, {}",
                old_row.LastName.String(), new_row.LastName.String());
    return true;
  }
  if (old_row.FirstName.String() != new_row.FirstName.String()) {
    log->Debugf("[checkImportUserNeedUpdate] first name not match: {}, {}",
                old_row.FirstName.String(), new_row.FirstName.String());
    return true;
  }
  if (!SameAttributes(old_row.Attribute.String(), new_row.Attribute.String())) {
    log->Debugf("[checkImportUserNeedUpdate] attr not match: {}", new_row.Attribute.String());
    return true;
  }
  if (AsSet(old_row.GroupIDs) != AsSet(new_row.GroupIDs)) {
    if (log->Enabled(log::Level::kDebug)) {
      log->Debugf(
          "[checkImportUserNeedUpdate] rule import group not match, user: {}, new: {}, old: {}",
          new_row.MatchWorkerID,
          Dump(nlohmann::json(new_row.GroupIDs.value_or(std::vector<std::string>{}))),
          Dump(nlohmann::json(old_row.GroupIDs.value_or(std::vector<std::string>{}))));
    }
    return true;
  }
  if (old_row.Type != new_row.Type) {
    log->Debugf("[checkImportUserNeedUpdate] type not match: {}", new_row.Type);
    return true;
  }
  return false;
}

bool SyncJob::checkMatchUserNeedUpdate(const po::ImportUser& new_row,
                                       const PlatformUser& user) const {
  const SyncJobContext& jc = *job_ctx_;
  const log::LoggerPtr& log = jc.service->logger();
  auto it = jc.AllUserInGroups.find(user.unique_id);
  std::vector<std::string> current =
      it == jc.AllUserInGroups.end() ? std::vector<std::string>{} : it->second;
  std::vector<std::string> wanted = new_row.GroupIDs.value_or(std::vector<std::string>{});
  auto need = jc.service->Proxy().NeedUpdateUserGroups(wanted, current);
  if (!need) {
    log->Warnf("[checkImportUserNeedUpdate] NeedUpdateUserGroups err: {}", need.error());
    return false;
  }
  if (*need) {
    if (log->Enabled(log::Level::kDebug)) {
      log->Debugf("[checkImportUserNeedUpdate] group not match: user: {},  new: {}, old: {}",
                  user.unique_id, Dump(nlohmann::json(wanted)), Dump(nlohmann::json(current)));
    }
    return true;
  }
  if (RefusesUpdates(user)) return false;
  if (AsciiLower(new_row.Email.String()) != AsciiLower(user.user_email)) {
    log->Debugf("[checkImportUserNeedUpdate] email not match: {}, {}, {}", user.unique_id,
                new_row.Email.String(), user.user_email);
    return true;
  }
  if (new_row.LastName.String() != user.last_name) {
    log->Debugf("[checkImportUserNeedUpdate] last name not match: {}, {}, {}", user.unique_id,
                new_row.LastName.String(), user.last_name);
    return true;
  }
  if (new_row.FirstName.String() != user.first_name) {
    log->Debugf("[checkImportUserNeedUpdate] first name not match: {}, {}, {}", user.unique_id,
                new_row.FirstName.String(), user.first_name);
    return true;
  }
  return false;
}

}  // namespace tavix::importer
