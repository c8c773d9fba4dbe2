/*
 * Turns users fetched from an import source into rows of the import store that a later confirm can
 * act on. GetSyncJobContext reads the settings, the platform's users and their group memberships
 * once, and hands them on as a const context. StagePage looks up the stored rows of a page, lets a
 * UserStaging per user decide in memory between insert, update and nothing, then writes inserts
 * before updates. Failures stay with the user they belong to: a throw, a failed look-up or a
 * refused write ends up in that user's result, and the rest of the page goes on.
 */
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
#include "lib/strings/ascii.h"
#include "lib/strings/upper_case.h"
#include "lib/utils/random.h"
#include "lib/utils/text.h"

namespace tavix::importer {
namespace {

constexpr std::string_view kDeactivated = "DEACTIVATED";
constexpr int kPlatformReadAttempts = 3;

// The zero byte keeps the border between the names: without it "AB" + "C" and "A" + "BC" would
// give one key. Add and ByName must both build their keys here, or look-ups miss.
std::string NameKey(std::string_view first, std::string_view last) {
  std::string key = strings::ToUpperSimple(first);
  key.push_back('\0');
  key += strings::ToUpperSimple(last);
  return key;
}

// An unset flag counts as consent; an explicit false alone refuses.
bool RefusesUpdates(const PlatformUser& u) {
  const std::optional<bool> allow = u.allow_directory_update_attributes();
  return allow.has_value() && !*allow;
}

// Bytes that are not valid UTF-8 are replaced instead of making the dump throw. Under Guarded, a
// throw from a debug line would fail the user being staged.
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
  return {{"unique_id", u->unique_id()},   {"first_name", u->first_name()},
          {"last_name", u->last_name()},   {"email", u->email()},
          {"user_email", u->user_email()}, {"status", u->status()}};
}

// An absent list and an empty one give the same set, and order and repeats drop out, so comparing
// two sets compares memberships alone.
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
  // Equal texts have already returned, so texts that reach this line differ, and one that does not
  // decode settles it.
  if (ja.is_discarded() || jb.is_discarded()) return false;
  return ja == jb;
}

// Up to three attempts, one right after the other.
template <typename T, typename Read>
Result<T> ReadWithRetry(const log::LoggerPtr& log, std::string_view what, Read read,
                        bool log_index) {
  // Holds an error once the loop has ended, as the loop runs at least once and a success returns
  // from inside it. The caller gets the error of the last attempt; earlier ones are only logged.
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

nlohmann::json StagedRowJson(const po::ImportUser& r, bool full) {
  nlohmann::json j = {{"unique_id", r.UniqueID},
                      {"first_name", r.FirstName.String()},
                      {"last_name", r.LastName.String()},
                      {"email", r.Email.String()},
                      {"status", r.Status},
                      {"match_status", r.MatchStatus},
                      {"match_worker_id", r.MatchWorkerID},
                      {"action", r.Action}};
  if (full) {
    j["third_party_id"] = r.ThirdPartyID;
    j["group_ids"] = r.GroupIDs.value_or(std::vector<std::string>{});
    j["type"] = r.Type;
  }
  return j;
}

std::string_view PlatformUser::Text(Field f) const {
  // One step is enough, because `same_` names a field that owns its text. With id "7" and both
  // names "Ann", the ends are 1, 4, 4 and the last name points to the first name, so it reads
  // bytes 1 to 4, "Ann".
  f = same_[f];
  const uint32_t from = f == 0 ? 0 : ends_[f - 1];
  return {text_ + from, ends_[f] - from};
}

void PlatformUsers::Reserve(size_t n) {
  // The indexes hold positions, and KeyOf turns a position back into its key text. It captures
  // `this`, so it is made anew for a call and must not be kept across a move of the store.
  by_email_.Reserve(n, KeyOf(PlatformUser::kEmailKey));
  by_id_.Reserve(n, KeyOf(PlatformUser::kId));
  if (by_name_on_) by_name_.Reserve(n, KeyOf(PlatformUser::kNameKey));
}

void PlatformUsers::Add(const model::User& user) {
  using F = PlatformUser::Field;
  // A user with no separate user e-mail is matched and compared by the plain one.
  const std::string_view user_email = user.UserEmail.empty() ? user.Email : user.UserEmail;
  const std::string email_key = EmailKey(user_email);
  const std::string name_key = by_name_on_ ? NameKey(user.FirstName, user.LastName) : "";
  // A field with the text of an earlier one shows that one's.
  std::array<std::string_view, PlatformUser::kFields> texts = {
      user.UserId, user.FirstName, user.LastName, user.Email,
      user_email,  user.Status,    email_key,     name_key};
  // Users without an e-mail would otherwise share one key and replace each other in the e-mail
  // index. The id keeps them apart.
  if (user_email.empty()) texts[F::kEmailKey] = user.UserId;
  PlatformUser u;
  std::string all;
  for (size_t f = 0; f < texts.size(); ++f) {
    u.same_[f] = static_cast<F>(f);
    for (size_t e = 0; e < f; ++e) {
      // Only a field that owns its text may be pointed to, which is what lets Text follow `same_`
      // once rather than along a chain.
      if (u.same_[e] == e && texts[e] == texts[f]) {
        u.same_[f] = static_cast<F>(e);
        break;
      }
    }
    if (u.same_[f] == f) all += texts[f];
    // Set for a shared field too, though it adds no bytes: the next field starts where this one
    // ends.
    u.ends_[f] = static_cast<uint32_t>(all.size());
  }
  // `texts` holds views of the argument and of local strings, so the joined text has to be copied
  // into the arena before they go away. The record keeps the arena's address.
  u.text_ = texts_.Keep(all).data();
  if (user.AllowDirectoryUpdateAttributes) u.allow_ = *user.AllowDirectoryUpdateAttributes ? 1 : 0;
  const auto at = static_cast<uint32_t>(users_.size());
  // The record must be in `users_` before the index calls, since KeyOf reads `users_[at]`. The
  // keys are taken from the kept record, whose text lives as long as the store.
  const PlatformUser& kept = users_.emplace_back(u);
  // A user replaced here or in the id index stays in `users_`: size() still counts it, and the
  // name index can still return it.
  by_email_.Put(kept.Text(F::kEmailKey), at, true, KeyOf(F::kEmailKey));
  by_id_.Put(kept.Text(F::kId), at, true, KeyOf(F::kId));
  if (by_name_on_) by_name_.Put(kept.Text(F::kNameKey), at, false, KeyOf(F::kNameKey));
}

// Expects a finished key, not a raw address: callers pass it through EmailKey first. The pointer
// is valid for as long as the store lives.
const PlatformUser* PlatformUsers::ByEmail(std::string_view email) const {
  auto at = by_email_.Find(email, KeyOf(PlatformUser::kEmailKey));
  return at ? &users_[*at] : nullptr;
}

const PlatformUser* PlatformUsers::ById(std::string_view id) const {
  auto at = by_id_.Find(id, KeyOf(PlatformUser::kId));
  return at ? &users_[*at] : nullptr;
}

const PlatformUser* PlatformUsers::ByName(std::string_view first, std::string_view last) const {
  // Nothing was put into the name index in this mode, so the key is not even built.
  if (!by_name_on_) return nullptr;
  auto at = by_name_.Find(NameKey(first, last), KeyOf(PlatformUser::kNameKey));
  return at ? &users_[*at] : nullptr;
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
  // Each platform user goes into the store as the answer is read: the
  // answer's text and the store are all that is held of the list.
  auto users = ReadWithRetry<bool>(
      log, "GetAllSimpleUserList",
      [&]() -> Result<bool> {
        // A fresh store for each attempt. An attempt may fail after part of the list was read, and
        // its users would otherwise be added a second time by the next one. The name index is
        // built only when partial matching can use it.
        out->Users = PlatformUsers(out->Options.AllowPartialMatch == 1);
        auto s =
            service.Proxy().ForEachSimpleUser(all, [&](model::User&& u) { out->Users.Add(u); });
        if (!s) return Fail(s.error());
        return true;
      },
      true);
  if (!users) return Fail(users.error());
  auto groups = ReadWithRetry<std::map<std::string, gateway::StringList>>(
      log, "ListAllUserInGroups", [&] { return service.Proxy().ListAllUserInGroups(); }, false);
  if (!groups) return Fail(groups.error());
  for (auto& [id, ids] : *groups) out->AllUserInGroups.emplace(id, std::move(ids));

  model::LdapBaseConfig base;
  // This setting is optional: when it is missing or cannot be read, `PmID` stays empty and the
  // fetch goes on.
  if (auto found = cfgs::GetJson(*service.deps().cfg, cfgs::kLdapConfigBase, base);
      found && *found) {
    out->PmID = base.AgentId;
  }
  // The context is const from here on, so pages staged at once can share it without a lock. It
  // keeps a plain pointer to the service, which must outlive it.
  return SyncJobContextPtr(std::move(out));
}

std::pair<const PlatformUser*, po::MatchStatus> GetImportMatchStatus(
    const PlatformUsers& users, const model::ImportUserDTO& user, int64_t allow_partial_match) {
  // The e-mail decides before the names do: a user whose e-mail key belongs to one platform user
  // and whose names belong to another gets the first, as an exact match.
  if (const PlatformUser* u = users.ByEmail(EmailKey(user.Email))) return {u, po::kMatchExact};
  if (allow_partial_match == 1) {
    if (const PlatformUser* u = users.ByName(user.FirstName, user.LastName)) {
      return {u, po::kMatchPartial};
    }
  }
  return {nullptr, po::kMatchNone};
}

namespace {

// What staging one user writes.
struct Change {
  // With kNone the row is left at its defaults, so it must not be read; the stored row is the one
  // that holds.
  enum Kind { kNone, kInsert, kUpdate } kind = kNone;
  po::ImportUser row;
};

// The staging of one fetched user: the names filled in, its result, and the
// write its stored row calls for.
class UserStaging {
 public:
  UserStaging(const SyncJobContext& jc, model::ImportUserDTO user)
      : jc_(jc), log_(jc.service->logger()), user_(std::move(user)) {
    // Names that are missing or only blanks are filled from the e-mail. Other names are kept as
    // fetched, outer blanks included. This comes before the result is filled, so the result and
    // the row show the same names.
    auto [first, last] = helper::GetFirstAndLastNameFromEmail(user_.Email);
    if (utils::TrimSpace(user_.FirstName).empty()) user_.FirstName = first;
    if (utils::TrimSpace(user_.LastName).empty()) user_.LastName = last;
    result_.ThirdUserID = user_.ID;
    result_.FirstName = user_.FirstName;
    result_.LastName = user_.LastName;
    result_.Email = user_.Email;
    // Until the staged row is decided (a user failing before that counts as
    // a failed creation); then what the confirm will do with the row.
    result_.Action = po::kActionNew;
  }

  const std::string& ID() const { return user_.ID; }
  models::ImportResultUser& result() { return result_; }

  // The write for the user's stored row (none: a new row).
  Change Decide(const po::ImportUser* old) {
    // The check spares building the JSON text for each user when debug lines are off.
    if (log_->Enabled(log::Level::kDebug)) {
      log_->Debugf("[import do] old import user {}, {}", old != nullptr,
                   old != nullptr ? Dump(StagedRowJson(*old)) : std::string("null"));
    }
    if (old != nullptr) {
      result_.ImportUserID = old->UniqueID;
      Change change = collectExistUser(*old);
      // Without a change the stored row is what the confirm will meet, so its action is reported.
      // An unchanged applied row gives 0.
      result_.Action = ActionAhead(change.kind == Change::kNone ? *old : change.row);
      return change;
    }
    auto [match, status] = GetImportMatchStatus(jc_.Users, user_, jc_.Options.AllowPartialMatch);
    LogMatch(match, status);
    Change out{Change::kInsert, getImportUser(utils::NewUUID(), match, status)};
    if (match != nullptr) {
      // A match to a deactivated user has to bring that user back, not just be merged into it.
      out.row.Action = match->status() == kDeactivated ? po::kActionReactivate : po::kActionMerge;
    }
    // Comes last so that it wins over new, merge and reactivate: a user whose source status is not
    // normal is staged but left out.
    if (user_.SourceStatus != model::UserAttributeStatus::kNormal)
      out.row.Action = po::kActionIgnore;
    result_.ImportUserID = out.row.UniqueID;
    result_.Action = out.row.Action;
    return out;
  }

 private:
  void LogMatch(const PlatformUser* match, po::MatchStatus status) const {
    if (log_->Enabled(log::Level::kDebug)) {
      log_->Debugf("[import do] GetImportMatchStatus {}, {}, {}", Dump(UserJson(user_)),
                   Dump(PlatformUserJson(match)), status);
    }
  }
  static Change Update(po::ImportUser row) { return Change{Change::kUpdate, std::move(row)}; }
  // What the next confirm does with the staged row: its action while the row
  // is pending, nothing (0) for an applied or ignored row. An unchanged
  // re-fetch so counts no user as new.
  static po::ImportAction ActionAhead(const po::ImportUser& row) {
    return row.Status == po::kImportUserPending ? row.Action : po::ImportAction{0};
  }

  po::ImportUser getImportUser(std::string unique_id, const PlatformUser* match,
                               po::MatchStatus status) const;
  Change collectExistUser(const po::ImportUser& row) const;
  Change restagePending(const po::ImportUser& row) const;
  bool checkOldImportUserNeedUpdate(const po::ImportUser& old_row,
                                    const po::ImportUser& new_row) const;
  bool checkMatchUserNeedUpdate(const po::ImportUser& new_row, const PlatformUser& user) const;

  const SyncJobContext& jc_;
  const log::LoggerPtr& log_;
  model::ImportUserDTO user_;
  models::ImportResultUser result_;
};

// Builds a full row, pending and with the action "new"; callers then set another action or status
// where their case calls for it. Passing a stored row's unique id makes the result an update of
// that row.
po::ImportUser UserStaging::getImportUser(std::string unique_id, const PlatformUser* match,
                                          po::MatchStatus status) const {
  po::ImportUser row;
  row.UniqueID = std::move(unique_id);
  row.Source = jc_.Source;
  row.FirstName = db::CipherText(user_.FirstName);
  row.LastName = db::CipherText(user_.LastName);
  row.Email = db::CipherText(user_.Email);
  // A user without attributes, or with ones that cannot be encoded, gets the JSON text null, which
  // still decodes when a later fetch compares it.
  std::string attribute = "null";
  if (user_.Attribute) {
    if (auto text = models::EncodeValue(*user_.Attribute)) attribute = std::move(*text);
  }
  row.Attribute = db::CipherText(std::move(attribute));
  row.ThirdPartyID = user_.ID;
  row.Status = po::kImportUserPending;
  row.MatchStatus = status;
  if (match != nullptr) row.MatchWorkerID = std::string(match->unique_id());
  row.GroupIDs = user_.QrvGroupsIds.value_or(std::vector<std::string>{});
  row.Action = po::kActionNew;
  row.Type = jc_.ImportType;
  return row;
}

// Rows that are pending, or ignored rows whose source status changed.
Change UserStaging::restagePending(const po::ImportUser& row) const {
  const PlatformUser* match = nullptr;
  po::MatchStatus status = po::kMatchNone;
  // A row bound to a platform user stays with that user even if its e-mail or names now match
  // someone else. Only when the user is gone from the platform's list is the match made again.
  const PlatformUser* bound =
      row.MatchStatus == po::kMatchBound ? jc_.Users.ById(row.MatchWorkerID) : nullptr;
  if (bound != nullptr) {
    match = bound;
    status = po::kMatchBound;
  } else {
    std::tie(match, status) = GetImportMatchStatus(jc_.Users, user_, jc_.Options.AllowPartialMatch);
  }
  LogMatch(match, status);
  // The unique id is kept and the status becomes pending, which is how an ignored row comes back
  // before the confirm.
  po::ImportUser rebuilt = getImportUser(row.UniqueID, match, status);
  rebuilt.Action = match != nullptr ? po::kActionMerge : po::kActionNew;
  // An update or reactivation still pending for its bound user (a confirm cut
  // short) stays one.
  if (bound != nullptr &&
      (row.Action == po::kActionUpdate || row.Action == po::kActionReactivate)) {
    rebuilt.Action = row.Action;
  }
  // Must follow the choices above, as it also overrides an update or reactivation that was carried
  // over.
  if (user_.SourceStatus != model::UserAttributeStatus::kNormal) rebuilt.Action = po::kActionIgnore;
  return Update(std::move(rebuilt));
}

// The stored status picks the path: an ignored row waits for a new source status, a pending row is
// rebuilt on each fetch, and an applied row is looked at only when `ProfileMaster` is 1.
Change UserStaging::collectExistUser(const po::ImportUser& row) const {
  if (row.Status == po::kImportUserIgnored) {
    nlohmann::json attributes = row.GetAttribute();
    auto it = attributes.find("status");
    // Numbers are compared as doubles, so 1 and 1.0 are the same status. Attributes that are no
    // object, such as null, have no "status" to find and leave the row ignored.
    if (it == attributes.end() || !it->is_number() ||
        it->get<double>() == static_cast<double>(user_.SourceStatus)) {
      return {};
    }
    return restagePending(row);
  }
  if (row.Status == po::kImportUserPending) return restagePending(row);
  if (row.Status != po::kImportUserApplied || jc_.Options.ProfileMaster != 1) return {};

  const PlatformUser* bound = jc_.Users.ById(row.MatchWorkerID);
  // The user this applied row was bound to is no longer listed, so the row starts over as pending,
  // matched anew, under its old unique id.
  if (bound == nullptr) {
    auto [match, status] = GetImportMatchStatus(jc_.Users, user_, jc_.Options.AllowPartialMatch);
    LogMatch(match, status);
    po::ImportUser rebuilt = getImportUser(row.UniqueID, match, status);
    rebuilt.Action = match != nullptr ? po::kActionMerge : po::kActionNew;
    return Update(std::move(rebuilt));
  }

  po::ImportUser rebuilt = getImportUser(row.UniqueID, bound, po::kMatchExact);
  if (bound->status() == kDeactivated) {
    // With the switch off the row stays as stored, so changes in the source are not recorded
    // either while the user is deactivated.
    if (jc_.Options.ReactivateDeactivatedUser != 1) return {};
    // The row's last action was already a reactivation. Without this line, a user who refuses
    // updates and stays deactivated would be staged for it again after each confirm.
    if (row.Action == po::kActionReactivate && RefusesUpdates(*bound)) return {};
    rebuilt.Action = po::kActionReactivate;
    return Update(std::move(rebuilt));
  }
  bool source_changed = checkOldImportUserNeedUpdate(row, rebuilt);
  if (source_changed) {
    // Provisional: the source changed, but the platform may already hold the new values. Then the
    // stored row is refreshed and nothing is left to confirm.
    rebuilt.Status = po::kImportUserApplied;
    rebuilt.Action = po::kActionUpdate;
  }
  // Checked even when the source is unchanged, because the platform side can change by itself. If
  // the source turns "Lee" into "Li" and the platform has "Lee", the row becomes pending; if the
  // platform has "Li" already, it stays applied.
  bool platform_differs = checkMatchUserNeedUpdate(rebuilt, *bound);
  if (platform_differs) {
    rebuilt.Status = po::kImportUserPending;
    rebuilt.Action = po::kActionUpdate;
  } else if (source_changed && log_->Enabled(log::Level::kDebug)) {
    auto groups = jc_.AllUserInGroups.find(std::string(bound->unique_id()));
    log_->Debugf("[checkNeedUpdate] update not match: new user: ({}), qrvUser: ({}), group: ({})",
                 Dump(StagedRowJson(rebuilt)), Dump(PlatformUserJson(bound)),
                 Dump(groups == jc_.AllUserInGroups.end() ? nlohmann::json::array()
                                                          : nlohmann::json(groups->second)));
  }
  if (!source_changed && !platform_differs) return {};
  return Update(std::move(rebuilt));
}

bool UserStaging::checkOldImportUserNeedUpdate(const po::ImportUser& old_row,
                                               const po::ImportUser& new_row) const {
  const log::LoggerPtr& log = log_;
  // Case is ignored for e-mails only. The names below are compared exactly, so "lee" and "Lee"
  // count as a change. The first difference found ends the check.
  if (strings::AsciiLower(old_row.Email.String()) != strings::AsciiLower(new_row.Email.String())) {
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
  // Compared as sets, so a source that lists the same groups in another order causes no update.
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

bool UserStaging::checkMatchUserNeedUpdate(const po::ImportUser& new_row,
                                           const PlatformUser& user) const {
  const SyncJobContext& jc = jc_;
  const log::LoggerPtr& log = log_;
  auto it = jc.AllUserInGroups.find(std::string(user.unique_id()));
  std::vector<std::string> current =
      it == jc.AllUserInGroups.end() ? std::vector<std::string>{} : it->second;
  std::vector<std::string> wanted = new_row.GroupIDs.value_or(std::vector<std::string>{});
  auto need = jc.service->Proxy().NeedUpdateUserGroups(wanted, current);
  // When the groups cannot be compared, the user counts as not differing, and the e-mail and names
  // are not compared in this fetch.
  if (!need) {
    log->Warnf("[checkImportUserNeedUpdate] NeedUpdateUserGroups err: {}", need.error());
    return false;
  }
  if (*need) {
    if (log->Enabled(log::Level::kDebug)) {
      log->Debugf("[checkImportUserNeedUpdate] group not match: user: {},  new: {}, old: {}",
                  user.unique_id(), Dump(nlohmann::json(wanted)), Dump(nlohmann::json(current)));
    }
    return true;
  }
  // Placed after the group check on purpose of order: a refusal covers the e-mail and the names,
  // while differing groups still call for an update.
  if (RefusesUpdates(user)) return false;
  if (strings::AsciiLower(new_row.Email.String()) != strings::AsciiLower(user.user_email())) {
    log->Debugf("[checkImportUserNeedUpdate] email not match: {}, {}, {}", user.unique_id(),
                new_row.Email.String(), user.user_email());
    return true;
  }
  if (new_row.LastName.String() != user.last_name()) {
    log->Debugf("[checkImportUserNeedUpdate] last name not match: {}, {}, {}", user.unique_id(),
                new_row.LastName.String(), user.last_name());
    return true;
  }
  if (new_row.FirstName.String() != user.first_name()) {
    log->Debugf("[checkImportUserNeedUpdate] first name not match: {}, {}, {}", user.unique_id(),
                new_row.FirstName.String(), user.first_name());
    return true;
  }
  return false;
}

// The result of a user whose staging threw: only its id is known for sure.
models::ImportResultUser Thrown(const std::string& id, const char* what) {
  // Replaces the whole result, so an import id set before the throw does not survive and name no
  // row.
  models::ImportResultUser r;
  r.Action = po::kActionNew;
  r.FailMsg = what;
  r.ThirdUserID = id;
  return r;
}

// Runs `fn` for the user at `i`; a throw fails that user alone.
template <typename Fn>
void Guarded(std::vector<UserStaging>& page, std::vector<bool>& done, size_t i, Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    page[i].result() = Thrown(page[i].ID(), e.what());
    done[i] = true;
  }
}

// Whether an update would write the stored row again as it is: every
// column an update writes holds the same value. Such a row is not written
// (a second fetch of an unchanged directory then writes nothing).
bool SameAsStored(const po::ImportUser& stored, const po::ImportUser& rebuilt) {
  // Stricter than the change checks above: the attributes are compared as text, so reordered
  // members count as different. A column added to the update must be added here too, or a change
  // in it alone would never be written.
  return stored.UniqueID == rebuilt.UniqueID && stored.ThirdPartyID == rebuilt.ThirdPartyID &&
         stored.Status == rebuilt.Status && stored.MatchStatus == rebuilt.MatchStatus &&
         stored.MatchWorkerID == rebuilt.MatchWorkerID && stored.Action == rebuilt.Action &&
         stored.Type == rebuilt.Type && stored.GroupIDs == rebuilt.GroupIDs &&
         stored.FirstName.String() == rebuilt.FirstName.String() &&
         stored.LastName.String() == rebuilt.LastName.String() &&
         stored.Email.String() == rebuilt.Email.String() &&
         stored.Attribute.String() == rebuilt.Attribute.String();
}

// Sets each written user's outcome: the store's error, or success.
void Settle(std::vector<UserStaging>& page, const std::vector<size_t>& at,
            const std::vector<Status>& written) {
  // `at[k]` is the page position of the k-th written row. With `at` = {0, 3} and an error in
  // second place, user 3 gets the message and user 0 keeps its result. Rows beyond the end of
  // `written` count as failed.
  for (size_t k = 0; k < at.size(); ++k) {
    models::ImportResultUser& r = page[at[k]].result();
    if (k < written.size() && written[k]) continue;
    r.FailMsg = k < written.size() ? written[k].error().Text() : "not written";
    // The id must not point to a row that was not stored as the result describes it.
    r.ImportUserID.clear();
  }
}

// Writes the rows, as a page or (when that throws) one by one.
template <typename WritePage, typename WriteOne>
void WriteRows(std::vector<UserStaging>& page, std::vector<bool>& done, std::vector<size_t>& at,
               std::vector<po::ImportUser>& rows, WritePage write_page, WriteOne write_one) {
  if (rows.empty()) return;
  std::vector<Status> written;
  try {
    // A throw from the page write does not tell which row caused it, so the rows are then tried
    // singly and just those that fail again are reported.
    written = rows.size() == 1 ? std::vector<Status>{write_one(rows.front())}
                               : write_page(std::span<po::ImportUser>(rows));
  } catch (const std::exception&) {
    written.clear();
    for (size_t k = 0; k < rows.size(); ++k) {
      // Stands in until the write returns. If the write throws, Guarded has already put the
      // message into the result, and this success keeps Settle from overwriting it.
      written.push_back(Ok());
      Guarded(page, done, at[k], [&] { written.back() = write_one(rows[k]); });
    }
  }
  Settle(page, at, written);
}

}  // namespace

std::vector<models::ImportResultUser> StagePage(const SyncJobContext& jc,
                                                std::vector<model::ImportUserDTO> users,
                                                size_t* written) {
  dao::ImportUserDao& store = *jc.service->deps().import_user_dao;
  std::vector<UserStaging> page;
  page.reserve(users.size());
  for (model::ImportUserDTO& u : users) page.emplace_back(jc, std::move(u));
  users = {};

  // Marks users whose result is final, so that the staging loop passes over them.
  std::vector<bool> done(page.size(), false);
  std::vector<std::string> ids;
  ids.reserve(page.size());
  for (size_t i = 0; i < page.size(); ++i) {
    if (utils::TrimSpace(page[i].ID()).empty()) {
      page[i].result().FailMsg = "empty id";
      done[i] = true;
    } else {
      ids.push_back(page[i].ID());
    }
  }

  // The page's stored rows in one look-up; the first row of an id counts.
  std::optional<std::unordered_map<std::string, po::ImportUser>> stored;
  // Empty means that the look-up failed, while an empty map means that no user of the page has a
  // row yet. The loop below treats the two differently.
  try {
    if (auto rows = store.GetByThirdIDs(jc.Source, ids)) {
      stored.emplace();
      stored->reserve(rows->size());
      for (po::ImportUser& row : *rows) {
        // The key is copied out first because the same call moves the row into the map.
        // try_emplace leaves an id that is already there alone, so the first row stays.
        std::string key = row.ThirdPartyID;
        stored->try_emplace(std::move(key), std::move(row));
      }
    }
  } catch (const std::exception&) {
    // A throw can come while the map is half filled. Keeping it would make users with a stored row
    // look new and insert them twice.
    stored.reset();
  }
  ids = {};

  // Rows and page positions are kept in step: `insert_at[k]` belongs to `inserts[k]`, and likewise
  // for updates. The page must hold an id once, since two users with the same new id would both
  // find no row and both be inserted.
  std::vector<po::ImportUser> inserts, updates;
  std::vector<size_t> insert_at, update_at;
  for (size_t i = 0; i < page.size(); ++i) {
    if (done[i]) continue;
    Guarded(page, done, i, [&] {
      std::optional<po::ImportUser> own;  // the user's own look-up, when the page's failed
      const po::ImportUser* old = nullptr;
      if (stored) {
        auto it = stored->find(page[i].ID());
        if (it != stored->end()) old = &it->second;
      } else {
        auto row = store.GetByThirdID(jc.Source, page[i].ID());
        if (!row) {
          page[i].result().FailMsg = row.error().Text();
          done[i] = true;
          return;
        }
        // `old` points into `own`, which therefore has to live until Decide and the comparison
        // below are done.
        own = std::move(*row);
        if (own) old = &*own;
      }
      Change change = page[i].Decide(old);
      if (change.kind == Change::kInsert) {
        inserts.push_back(std::move(change.row));
        insert_at.push_back(i);
      } else if (change.kind == Change::kUpdate) {
        // The user's result is complete by now: it carries the stored row's id and what the
        // confirm will do, even though nothing is written.
        if (old != nullptr && SameAsStored(*old, change.row)) return;
        updates.push_back(std::move(change.row));
        update_at.push_back(i);
      }
    });
  }
  // No pointer into the map is left at this point, so its memory is given back before the writes.
  stored.reset();

  WriteRows(
      page, done, insert_at, inserts,
      [&](std::span<po::ImportUser> r) { return store.InsertPage(r); },
      [&](po::ImportUser& r) { return store.Insert(r); });
  WriteRows(
      page, done, update_at, updates,
      [&](std::span<po::ImportUser> r) { return store.UpdatePage(r); },
      [&](po::ImportUser& r) { return store.Update(r); });

  if (written != nullptr) *written = insert_at.size() + update_at.size();

  std::vector<models::ImportResultUser> out;
  out.reserve(page.size());
  for (UserStaging& u : page) out.push_back(std::move(u.result()));
  return out;
}

po::ImportUser TakeOverRow(const SyncJobContext& jc, model::ImportUserDTO user,
                           const po::ImportUser& row) {
  po::ImportUser old = row;
  // Decide then sees a row that already belongs to this user. The change is made on a copy; the
  // caller's row stays as it was, and writing the returned one is up to the caller.
  old.ThirdPartyID = user.ID;
  UserStaging staging(jc, std::move(user));
  Change change = staging.Decide(&old);
  // With a stored row given, Decide never asks for an insert, so the other case is "no change":
  // the old row, now under the new id.
  return change.kind == Change::kUpdate ? std::move(change.row) : old;
}

models::ImportResultUser SyncJob::Do(const Context&) {
  std::vector<model::ImportUserDTO> one;
  // A copy, so that ThirdUserID still answers after the job has run. StagePage returns one result
  // per user, which is why front() exists.
  one.push_back(user_);
  return std::move(StagePage(*job_ctx_, std::move(one)).front());
}

}  // namespace tavix::importer
