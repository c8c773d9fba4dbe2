/*
 * Serves the SCIM user resource by keeping two records in step: the SCIM row in the store and the
 * user on the platform behind the strategy proxy. Create, Replace and Patch take the lock of the
 * user name and change the platform before they write the row, then refresh the stored row count.
 * Replace and Patch end in ReplaceLocked, and so does Create unless it has just added an active
 * platform user. Delete deactivates the platform user first and removes the row last. Failures
 * from the store or the platform become SCIM error answers before they leave the handle.
 */
#include "idp/scim/user_handle.h"

#include <algorithm>

#include "data/define/enums.h"
#include "frame/cfgs/config_keys.h"
#include "frame/helper/checks.h"
#include "frame/helper/convert.h"
#include "idp/scim/filter.h"
#include "idp/scim/patch.h"
#include "idp/scim/search_page.h"
#include "idp/scim/shared_run.h"
#include "idp/scim/text.h"
#include "idp/scim/values.h"
#include "lib/utils/random.h"
#include "lib/utils/text.h"

namespace tavix::scim {
namespace {

using models::Any;

// Pieces of the platform's error texts, looked up with Contains. A change of wording there would
// turn a missing user or a used address into a plain failed call.
constexpr std::string_view kNotExist = "user account does not exist";
constexpr std::string_view kEmailUsed = "email is used";
// States of the platform user, which are texts; the row's own Status uses the numbers below. The
// two are compared separately and must not be mixed.
constexpr std::string_view kPending = "PENDING";
constexpr std::string_view kDeactivated = "DEACTIVATED";
constexpr int64_t kActive = 1;
constexpr int64_t kInactive = 2;

ErrorResponse NotEmail() { return {"invalidValue", "The userName must is email address.", 400}; }

bool Contains(const Error& e, std::string_view text) {
  return e.Text().find(text) != std::string::npos;
}

// The values a validated attribute map gives.
struct UserPo {
  std::string username;  // trimmed, lower case
  std::string nickname;
  std::string first_name;
  std::string last_name;
};

std::string Trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

UserPo GetUserPo(const Any::Object& m) {
  UserPo po;
  po.username = NormalizeUserName(AnyText(Entry(m, "userName")));
  po.nickname = Trimmed(AnyText(Entry(m, "nickName")));
  std::string given, family;
  // A missing or non-object name leaves both parts empty, so the fallbacks below supply them.
  if (const Any& name = Entry(m, "name"); name.IsObject()) {
    given = AnyText(Entry(name.AsObject(), "givenName"));
    family = AnyText(Entry(name.AsObject(), "familyName"));
  }
  // The display name is split even when the name parts are present, because either half may still
  // be needed.
  auto [d_first, d_last] =
      helper::GetFirstAndLastNameFromDisplayName(Trimmed(AnyText(Entry(m, "displayName"))));
  // The user name passed the e-mail check, so its pieces are ASCII and the
  // first letter is the first character.
  auto [e_first, e_last] = helper::GetFirstAndLastNameFromEmail(po.username);
  // First and last name fall back separately. With a givenName but no familyName, the first name
  // is the given one and the last name comes from the display name, or from the e-mail address if
  // the display name gives none.
  auto pick = [](const std::string& a, const std::string& b, const std::string& c) {
    return Trimmed(!a.empty() ? a : !b.empty() ? b : c);
  };
  po.first_name = pick(given, d_first, e_first);
  po.last_name = pick(family, d_last, e_last);
  return po;
}

// "active" as a boolean: "True"/"true" and non-zero numbers are true, other
// texts false; other kinds stay for the validation to judge.
void CoerceActive(Any::Object& m) {
  // ReplaceLocked calls this before Validate, so that texts and numbers reach the validator as
  // booleans. Create validates its body without it.
  auto it = m.find("active");
  if (it == m.end() || it->second.IsBool()) return;
  if (it->second.IsString()) {
    it->second = Any(it->second.AsString() == "True" || it->second.AsString() == "true");
  } else if (it->second.IsNumber()) {
    // Only a number that converts to exactly 0 gives false: 0 is false, 2 is true, and so is a
    // number that does not convert.
    auto d = it->second.ToDouble();
    it->second = Any(!(d && *d == 0));
  }
}

// The user name of an unvalidated body, for the lock of that name.
std::string LockKey(const Any::Object& m) {
  // The body still has the client's spelling here, so "UserName" must match as well as "userName".
  // The value is normalized the same way as in GetUserPo, otherwise two spellings of one address
  // would take different locks.
  for (const auto& [k, v] : m) {
    if (LowerAscii(k) == "username") return NormalizeUserName(AnyText(v));
  }
  // A body without a user name yields the empty key; whether the request is valid is decided later
  // in ReplaceLocked.
  return {};
}

// The handle of the "User" resource type. Its public methods read or lock, and the private ones do
// the platform and store steps. Private methods that return a Status or Result mostly return
// finished SCIM answers, so callers can pass them on with Fail.
class UserResourceTypeHandle final : public ResourceHandle {
 public:
  // The logger is read from d_, since d has been moved from by then. This needs d_ to stay
  // declared before log_.
  explicit UserResourceTypeHandle(UserHandleDeps d)
      : d_(std::move(d)),
        log_(d_.logger),
        type_(ResourceTypeOf("User", "User Account", "/Users", CoreUserSchema())) {
    InitPmInfo();
  }

  ScimResourceType GetType() const override { return type_; }

  Result<models::ResourceResponse> GetByID(const Context& ctx, std::string_view id) override {
    auto row = d_.scim_user_dao->GetByID(ctx, id);
    // Two layers are told apart here and in the other reads: a failed read is a 500, while a read
    // that worked but found no row is a 404.
    if (!row) return Internal(row.error());
    if (!*row) return NotFound();
    return BuildResponse(**row);
  }

  Result<models::SearchResponse> SearchViaGet(const Context& ctx,
                                              const std::optional<std::string>& filter,
                                              int64_t count, int64_t start_index) override {
    SearchPage page;
    auto found = ReadSearchPage(ctx, *d_.scim_user_dao, FilterTable::kUsers, *log_, type_.name,
                                filter, count, start_index, &page);
    // ReadSearchPage has already made the SCIM answer, so wrapping it again would turn an invalid
    // filter into a 500.
    if (!found) return Fail(found.error());
    // The total counts the matches, not the rows read: with 250 matches and a start index of 201,
    // a page of 100 holds 50 rows, so total is 250 and items per page 50.
    models::SearchResponse out = NewListResponse(found->total, page, found->rows.size());
    for (const auto& row : found->rows) out.Resources->push_back(BuildResponse(row));
    return out;
  }

  Result<models::ResourceResponse> Create(const Context& ctx,
                                          const models::ResourceAttributes& attributes) override {
    auto checked = Validate(type_.schema, Any(Any::Object(attributes)));
    if (auto* e = std::get_if<ErrorResponse>(&checked)) return Answer(*e);
    Any::Object map = std::move(std::get<Any::Object>(checked));
    UserPo po = GetUserPo(map);
    if (po.username.empty()) return Answer(InvalidValue());
    if (!helper::EmailCheck(po.username)) return Answer(NotEmail());

    // Held until the method returns, so two creates of one name cannot both find no user and both
    // add one. ReplaceLocked relies on this lock and takes none itself.
    auto name_lock = names_.Lock(po.username);
    auto user = Proxy().GetByUserEmail(po.username);
    if (!user) return Internal(user.error());
    auto row = d_.scim_user_dao->GetByUsername(ctx, po.username);
    if (!row) return Internal(row.error());
    // A conflict needs both records, pointing at different platform users. If the row already
    // belongs to the user found, the create goes on and updates it.
    if (*user && *row && (*row)->UserID != (*user)->UserId) return Answer(Uniqueness());

    bool created = false;
    if (!*user) {
      auto pm = GetPmInfo();
      if (!pm) return Internal(pm.error());
      auto added = AddPlatformUser(po, po.username, *pm);
      if (!added) {
        // The platform can refuse an address as used although the lookup above found nobody. The
        // user is then looked up once more and reused, and created stays false, so the request
        // continues through the replace.
        if (!Contains(added.error(), kEmailUsed)) return Internal(added.error());
        auto again = Proxy().GetByUserEmail(po.username);
        if (!again || !*again) {
          return Status409(fmt::format("user email {} exists but lookup failed", po.username));
        }
        log_->Infof("[SCIM] user {} already exists in VQS, reusing user id {}", po.username,
                    (*again)->UserId);
        *user = std::move(*again);
      } else {
        *user = std::move(*added);
        // Runs only for a user added by this request, not for one that was already on the
        // platform.
        if (d_.auto_assign) d_.auto_assign(ctx, (*user)->UserId);
        created = true;
      }
    }
    // A user the identity provider has not enabled is never enabled here,
    // not even for the moment between its creation and the replace below.
    const bool inactive = Entry(map, "active").IsBool() && !Entry(map, "active").AsBool();
    // A missing "active" counts as active here, because inactive needs an explicit false.
    if (!inactive && ((*user)->Status == kPending || (*user)->Status == kDeactivated)) {
      auto pm = GetPmInfo();
      if (!pm) return Internal(pm.error());
      if (auto s = Lifecycle(*pm, (*user)->UserId, model::kLifeCycleActivate,
                             "[SCIM] ActivateUser failed", "[SCIM] ActivateUser failed");
          !s) {
        return Fail(s.error());
      }
    }
    // The row is written before the replace below, which finds it again by its UniqueID.
    if (!*row) {
      po::ScimUserPO fresh;
      fresh.UniqueID = utils::NewUUID();
      fresh.UserID = (*user)->UserId;
      fresh.Username = db::CipherText{po.username};
      fresh.ExternalID = AnyText(Entry(map, "externalId"));
      fresh.Status = kActive;
      if (auto s = StoreAttributes(fresh, map); !s) return Internal(s.error());
      if (auto s = d_.scim_user_dao->Create(ctx, fresh); !s) return Internal(s.error());
      *row = std::move(fresh);
    }
    // A user added just now got its names and profile master from AddPlatformUser, so the request
    // can end here without the replace.
    if (created && !inactive) {
      if (auto s = StoreCount(ctx); !s) return Fail(s.error());
      return BuildResponse(**row);
    }
    // An inactive create goes through the replace's inactive path, which
    // deactivates the platform user and takes its groups away.
    if (!inactive) map["active"] = Any(true);
    // ReplaceLocked reads a missing "active" as inactive, so without the true set above, a create
    // that leaves it out would deactivate the user.
    return ReplaceLocked(ctx, (*row)->UniqueID, std::move(map));
  }

  Result<models::ResourceResponse> Replace(const Context& ctx, std::string_view id,
                                           const models::ResourceAttributes& attributes,
                                           bool /*patch*/) override {
    Any::Object map(attributes);
    // The key is the name in the request, not the one stored in the row.
    auto name_lock = names_.Lock(LockKey(map));
    return ReplaceLocked(ctx, id, std::move(map));
  }

  Result<models::ResourceResponse> Patch(const Context& ctx, std::string_view id,
                                         const models::Patch& patch) override {
    // Only the first schema decides. A body without the PatchOp schema in that place is taken as a
    // whole user and handled like a replace.
    const bool patch_op =
        patch.Schemas && !patch.Schemas->empty() && patch.Schemas->front() == kPatchOpSchema;
    if (!patch_op) {
      Any::Object map(patch.ResourceAttributes);
      auto name_lock = names_.Lock(LockKey(map));
      return ReplaceLocked(ctx, id, std::move(map));
    }
    auto row = d_.scim_user_dao->GetByID(ctx, id);
    if (!row) return Internal(row.error());
    if (!*row) return NotFound();
    auto stored = StoredAttributes(**row);
    // BuildResponse tolerates attributes that cannot be decoded, but a patch must stop: applied to
    // an empty map, it would write back a user without its stored values.
    if (!stored) return Internal(stored.error());
    Any::Object map = std::move(*stored);
    if (log_->Enabled(log::Level::kDebug)) {
      log_->Debugf("[SCIM] Patch, resource:{}, id:{}, before attributes:{}", type_.name, id,
                   RedactedJson(map));
    }
    std::vector<Operation> ops;
    if (patch.Operations) {
      // The operations are held as nullable entries; null ones are skipped and the others keep
      // their order, which matters when two of them touch the same attribute.
      for (const auto& op : *patch.Operations) {
        if (op) ops.push_back(*op);
      }
    }
    // As written, such members would land under their literal names, which
    // the validation drops: the client would hear success for no change.
    ExpandPathKeys(ops);
    if (auto fault = AttributeApplyOperations(map, ops, &type_.schema)) return Answer(*fault);
    if (log_->Enabled(log::Level::kDebug)) {
      log_->Debugf("[SCIM] Patch, resource:{}, id:{}, after attributes:{}", type_.name, id,
                   RedactedJson(map));
    }
    // The name column fills in for a missing attribute, since ReplaceLocked refuses a user without
    // a valid address.
    if (Entry(map, "userName").IsNull()) map["userName"] = Any((*row)->Username.String());
    // A patch that does not touch "active" keeps the user's state: stored
    // attributes need not hold it.
    if (Entry(map, "active").IsNull()) map["active"] = Any((*row)->Status == kActive);
    // The operations may change the user name, so the name to lock is known only after they have
    // been applied.
    auto name_lock = names_.Lock(LockKey(map));
    return ReplaceLocked(ctx, id, std::move(map));
  }

  Status Delete(const Context& ctx, std::string_view id) override {
    auto row = d_.scim_user_dao->GetByID(ctx, id);
    if (!row) return Internal(row.error());
    if (!*row) return NotFound();
    auto user = ReadPlatformUser((*row)->UserID);
    if (!user) return Internal(user.error());
    // A user the platform no longer knows needs no platform steps, and only the row is removed.
    if (*user) {
      auto pm = GetPmInfo();
      if (!pm) return Internal(pm.error());
      if (auto s = Lifecycle(*pm, (*user)->UserId, model::kLifeCycleDeactivate,
                             "[SCIM] DeactivateUserSL failed", "[SCIM] DeactivateUser failed");
          !s) {
        // Lifecycle has already chosen between 500 and 400, so its answer is returned unchanged.
        return s;
      }
      if (auto s = ClearUserGroups(ctx, (*user)->UserId, (*row)->UniqueID); !s) {
        log_->Warnf("[SCIM] clearUserGroups failed {}", s.error());
        return Internal(s.error());
      }
      DetachProfileMaster((*user)->UserId);
    }
    // Comes last, so a failed deactivation or group change leaves the row in place and the delete
    // can be repeated.
    if (auto s = d_.scim_user_dao->Delete(ctx, (*row)->UniqueID); !s) return Internal(s.error());
    return StoreCount(ctx);
  }

 private:
  gateway::StrategyProxy& Proxy() { return d_.strategy_manager->Strategy(); }

  // Returns an unexpected value rather than a Result, so the same helper serves methods with
  // different result types; the same holds for the three below.
  std::unexpected<Error> Internal(const Error& e) {
    return Answer(WrapperScimError(*log_, e, 500));
  }
  std::unexpected<Error> Status400(std::string text) {
    return Answer(WrapperScimError(*log_, Error::New(text), 400));
  }
  std::unexpected<Error> Status409(std::string text) {
    return Answer(WrapperScimError(*log_, Error::New(text), 409));
  }
  std::unexpected<Error> NotFound(std::string_view text = "Not Found") {
    return Answer(WrapperScimError(*log_, Error::New(text), 404));
  }

  void InitPmInfo() {
    // The answer is only logged, and GetPmInfo asks again when a request needs it. A failure here
    // therefore does not stop the handle from being built.
    if (!d_.get_pm_info) return;
    auto pm = d_.get_pm_info(Context::Background());
    if (!pm) {
      log_->Warnf("[SCIM] initPmInfo failed: {}", pm.error());
    } else {
      log_->Infof("[SCIM] initPmInfo: {}", models::EncodeJSON(*pm).value_or(""));
    }
  }

  // The stored profile master, or the import engine's answer when none is
  // stored.
  Result<model::ProfileMasterInfo> GetPmInfo() {
    // Once the key exists, the import engine is not asked: a value that cannot be read or decoded
    // gives a default record instead of an error.
    if (d_.cfg->Exits(cfgs::kIdpPmInfo)) {
      auto text = d_.cfg->GetJsonText(cfgs::kIdpPmInfo);
      if (text && *text) {
        return models::DecodeJSON<model::ProfileMasterInfo>(**text).value_or(
            model::ProfileMasterInfo{});
      }
      return model::ProfileMasterInfo{};
    }
    if (!d_.get_pm_info) return Fail("no profile-master source");
    return d_.get_pm_info(Context::Background());
  }

  static std::string PmId(const model::ProfileMasterInfo& pm) { return pm.Info ? pm.Info->ID : ""; }
  static std::string PmName(const model::ProfileMasterInfo& pm) {
    return pm.Info ? pm.Info->Name : "";
  }

  gateway::Maybe<model::User> AddPlatformUser(const UserPo& po, const std::string& email,
                                              const model::ProfileMasterInfo& pm) {
    model::ActorData actor;
    actor.Type = "directory";
    actor.Meta = utils::Meta();
    model::AddUserParams params;
    params.FirstName = po.first_name;
    params.LastName = po.last_name;
    params.UserEmail = email;
    params.Source = std::string(define::GetSourceKey(pm.Source));
    params.PmID = PmId(pm);
    auto user = Proxy().AddUser(actor, params);
    // Turns a success without a user into a failure, which lets the callers dereference the result
    // twice without another test.
    if (user && !*user) return Fail("the user platform answered no user");
    return user;
  }

  // The platform user with that id; nothing when the platform has none.
  gateway::Maybe<model::User> ReadPlatformUser(const std::string& user_id) {
    auto user = Proxy().GetUserByID(user_id);
    // Only the platform's "does not exist" text becomes an empty result; other errors stay errors,
    // so an outage is not taken for a missing user.
    if (!user && Contains(user.error(), kNotExist)) return std::optional<model::User>();
    return user;
  }

  // Activates or deactivates one user under the profile master. A failed
  // call is answered 500, a listed failure 400 with its message.
  Status Lifecycle(const model::ProfileMasterInfo& pm, const std::string& user_id,
                   std::string_view operation, std::string_view call_log,
                   std::string_view listed_log) {
    model::ProfileMasterUpdateUsersLifecycleParams params;
    params.PmID = PmId(pm);
    params.PmName = PmName(pm);
    // One user is sent per call, so the first listed failure below is that user's.
    params.UserIDs = std::vector<std::string>{user_id};
    params.Operation = std::string(operation);
    auto result = Proxy().ProfileMasterUpdateUsersLifecycle(params);
    if (!result) {
      log_->Warnf("{} {}", call_log, result.error());
      return Internal(result.error());
    }
    // The call can succeed as a whole and still list a failure for the user, so both levels must
    // be tested.
    if (*result && (*result)->Failures && !(*result)->Failures->empty()) {
      const std::string& msg = (*result)->Failures->front().ErrorMsg;
      log_->Warnf("{} {}", listed_log, msg);
      return Status400(msg);
    }
    return Ok();
  }

  void DetachProfileMaster(const std::string& user_id) {
    // No PmID is set, which is what makes this a detach; ReplaceLocked attaches through the same
    // call with a PmID. A failure is only logged, so the deactivation or delete goes on.
    model::UpdateUsersPMParams params;
    params.UserIDs = std::vector<std::string>{user_id};
    if (auto s = Proxy().UpdateUsersProfileMaster(params); !s) {
      log_->Warnf("[SCIM] DeactivateUser UpdateUsersProfileMaster failed {}", s.error());
    }
  }

  // The platform groups of the SCIM groups the user is a member of.
  Result<std::vector<std::string>> GetUserGroups(const Context& ctx, const std::string& scim_id) {
    // Takes two steps: membership rows give SCIM group ids, and the rows of those groups give the
    // platform's ids. Memberships in g1, g1 and g2 lead to a read of two groups.
    auto members = d_.scim_group_member_dao->GetByTypeID(ctx, po::kScimMemberUser, scim_id);
    if (!members) return Internal(members.error());
    std::vector<std::string> up_ids;
    for (const auto& m : *members) up_ids.push_back(m.UpID);
    up_ids = helper::RemoveRepByMap(up_ids);
    // Without memberships the group store is not asked at all.
    if (up_ids.empty()) return std::vector<std::string>();
    auto groups = d_.scim_group_dao->GetByIDs(ctx, up_ids);
    if (!groups) return Internal(groups.error());
    std::vector<std::string> ids;
    for (const auto& g : *groups) ids.push_back(g.GroupID);
    return helper::RemoveRepByMap(ids);
  }

  Status SetUserGroups(const std::string& user_id, std::vector<std::string> groups) {
    model::UpdateUserGroupParams params;
    // The list sent is the user's full set of groups, so an empty one takes all groups away. The
    // call uses the background context instead of the request's.
    params.UserId = user_id;
    params.GroupIds = std::move(groups);
    if (auto s = Proxy().UpdateUserGroups(Context::Background(), params); !s) {
      return Internal(s.error());
    }
    return Ok();
  }

  Status ClearUserGroups(const Context& ctx, const std::string& user_id,
                         const std::string& scim_id) {
    auto members = d_.scim_group_member_dao->GetByTypeID(ctx, po::kScimMemberUser, scim_id);
    if (!members) return Internal(members.error());
    // Without SCIM memberships the platform is not called, and whatever groups it holds for the
    // user stay as they are.
    if (members->empty()) return Ok();
    return SetUserGroups(user_id, {});
  }

  Status ReassignUserGroups(const Context& ctx, const std::string& user_id,
                            const std::string& scim_id) {
    auto groups = GetUserGroups(ctx, scim_id);
    if (!groups) return Fail(groups.error());
    // Unlike ClearUserGroups, this sends the list even when it is empty, so an active user's
    // platform groups follow the SCIM memberships exactly.
    return SetUserGroups(user_id, std::move(*groups));
  }

  // Names, alias and group changes of a user the platform lets the directory
  // update. `user` becomes the platform's short record of the user.
  Status ProfileStep(const Context& ctx, const po::ScimUserPO& row, const UserPo& po,
                     const std::string& email, const model::ProfileMasterInfo& pm,
                     model::User& user) {
    model::SimpleUserQueryParams query;
    query.UserIds = std::vector<std::string>{user.UserId};
    auto list = Proxy().GetAllSimpleUserList(query);
    if (!list) return Internal(list.error());
    if (list->empty()) return Status400("invalid user");
    // Overwrites the caller's record, so the status tests that follow in ReplaceLocked read this
    // one.
    user = list->front();
    // An absent permission counts as a refusal. The step still succeeds, and the replace goes on
    // with the user's state and groups.
    if (!user.AllowDirectoryUpdateAttributes.value_or(false)) return Ok();
    // Without the groups the update would drop the new names as well.
    auto groups = GetUserGroups(ctx, row.UniqueID);
    if (!groups) return Fail(groups.error());
    // Gives the difference between the platform's groups and the wanted ones, because the update
    // below takes additions and removals rather than a full list.
    auto change = Proxy().CalculateUserGroupsChange(ctx, user.UserId, *groups);
    if (!change) return Internal(change.error());
    model::PMUserAttribute attr;
    attr.UserID = user.UserId;
    attr.Email = email;
    attr.FirstName = po.first_name;
    attr.LastName = po.last_name;
    attr.Alias = po.nickname;
    if (!change->to_add.empty()) attr.AddGroupIds = change->to_add;
    if (!change->to_del.empty()) attr.RemoveGroupIds = change->to_del;
    model::ProfileMasterUpdateUsersAttributeParams params;
    params.PmID = PmId(pm);
    params.PmName = PmName(pm);
    params.Users = std::vector<model::PMUserAttribute>{std::move(attr)};
    auto result = Proxy().ProfileMasterUpdateUsersAttributes(params);
    if (!result) return Internal(result.error());
    if (*result && (*result)->Failures && !(*result)->Failures->empty()) {
      return Status400((*result)->Failures->front().ErrorMsg);
    }
    return Ok();
  }

  // Replace with the lock of the user name held by the caller.
  Result<models::ResourceResponse> ReplaceLocked(const Context& ctx, std::string_view id,
                                                 Any::Object map) {
    if (log_->Enabled(log::Level::kDebug)) {
      log_->Debugf("[SCIM] Replace, resource:{}, id:{}, attributes:{}", type_.name, id,
                   RedactedJson(map));
    }
    // Must come before the validation, which would otherwise judge the raw text or number.
    CoerceActive(map);
    auto checked = Validate(type_.schema, Any(std::move(map)));
    if (auto* e = std::get_if<ErrorResponse>(&checked)) return Answer(*e);
    Any::Object valid = std::move(std::get<Any::Object>(checked));
    UserPo po = GetUserPo(valid);
    if (!helper::EmailCheck(po.username)) return Answer(NotEmail());

    auto found = d_.scim_user_dao->GetByID(ctx, id);
    if (!found) return Internal(found.error());
    if (!*found) return NotFound();
    po::ScimUserPO row = std::move(**found);
    // A missing "active" means inactive here, so a replace without it deactivates the user. Create
    // and the PatchOp path of Patch fill it in beforehand for this reason.
    const bool active = Entry(valid, "active").IsBool() && Entry(valid, "active").AsBool();
    std::string email = po.username;
    // A request that turns an active row inactive keeps the stored name: if it also renames ann to
    // bob, the lookups below and the Username column still use ann. A row that is already inactive
    // takes the new name.
    if (!active && row.Status == kActive) email = LowerAscii(row.Username.String());

    auto current = Proxy().GetUserByID(row.UserID);
    // A user the platform does not know is no error yet, since the branch below looks for one by
    // name.
    if (!current && !Contains(current.error(), kNotExist)) {
      return Status400(current.error().Text());
    }
    std::optional<model::User> user;
    if (current && *current) user = std::move(**current);
    bool need_create = false;
    if (user) {
      // For an account with an SsoUuid, a new address means another user: the old one is detached
      // and the row moves to the owner of the new address, if there is one. Without an SsoUuid the
      // user is kept, and ProfileStep sends the new address.
      if (!user->SsoUuid.empty() && user->UserEmail != email) {
        log_->Infof("[SCIM] Replace, resource:{}, id:{}, sso account email changed: {} to {}",
                    type_.name, id, user->UserEmail, email);
        model::UpdateUsersPMParams detach;
        detach.UserIDs = std::vector<std::string>{user->UserId};
        (void)Proxy().UpdateUsersProfileMaster(detach);
        auto moved = Proxy().GetByUserEmail(email);
        if (!moved) return Internal(moved.error());
        user = std::move(*moved);
        if (user) row.UserID = user->UserId;
        need_create = !user;
      }
    } else {
      // The stored id leads nowhere, so the user is sought by the name stored in the row, not by
      // the one requested.
      auto by_name = Proxy().GetByUserEmail(row.Username.String());
      if (!by_name) return Internal(by_name.error());
      user = std::move(*by_name);
      if (user) row.UserID = user->UserId;
      need_create = !user;
    }
    log_->Infof("[SCIM] Replace, resource:{}, id:{}, needCreateUser:{}", type_.name, id,
                need_create);
    auto pm = GetPmInfo();
    if (!pm) return Internal(pm.error());

    // A user added here gets its names with the creation, so ProfileStep runs only for users found
    // above. An inactive request does not create a user just to deactivate it; it is answered 404.
    if (need_create) {
      if (!active) return NotFound("user not found");
      auto added = AddPlatformUser(po, email, *pm);
      if (!added) return Internal(added.error());
      user = std::move(**added);
      if (d_.auto_assign) d_.auto_assign(ctx, user->UserId);
      row.UserID = user->UserId;
    } else if (auto s = ProfileStep(ctx, row, po, email, *pm, *user); !s) {
      log_->Warnf("[SCIM] ERROR err {}", s.error());
      return Fail(s.error());
    }

    if (active) {
      // Reads the platform's state, not the row's, so a user disabled on the platform alone is
      // enabled again too.
      if (user->Status == kPending || user->Status == kDeactivated) {
        if (auto s = Lifecycle(*pm, user->UserId, model::kLifeCycleActivate,
                               "[SCIM] ActivateUser failed", "[SCIM] ActivateUser failed");
            !s) {
          return Fail(s.error());
        }
      }
      // Needed even after ProfileStep, which skips the groups of users the directory may not
      // update and does not run for a user just added.
      if (auto s = ReassignUserGroups(ctx, user->UserId, row.UniqueID); !s) {
        log_->Warnf("[SCIM] reassignUserGroups failed {}", s.error());
        return Internal(s.error());
      }
      model::UpdateUsersPMParams attach;
      attach.PmID = PmId(*pm);
      attach.UserIDs = std::vector<std::string>{user->UserId};
      if (auto s = Proxy().UpdateUsersProfileMaster(attach); !s) {
        log_->Warnf("[SCIM] UpdateUsersProfileMaster failed {}", s.error());
        return Internal(s.error());
      }
      row.Status = kActive;
    } else {
      // A pending user is deactivated as well; only one already deactivated is left alone, so
      // repeating the request does no harm at this point.
      if (user->Status != kDeactivated) {
        if (auto s = Lifecycle(*pm, user->UserId, model::kLifeCycleDeactivate,
                               "[SCIM] DeactivateUser failed", "[SCIM] DeactivateUser failed");
            !s) {
          return Fail(s.error());
        }
      }
      if (auto s = ClearUserGroups(ctx, user->UserId, row.UniqueID); !s) {
        log_->Warnf("[SCIM] clearUserGroups failed {}", s.error());
        return Internal(s.error());
      }
      DetachProfileMaster(user->UserId);
      row.Status = kInactive;
    }

    (void)StoreAttributes(row, valid);
    // Uses the address chosen at the top, not the one in the request, so that the row and the
    // platform lookups agree on the name.
    row.Username = db::CipherText{email};
    // The request is the whole user: an external id it lacks (or a PATCH
    // removed) is none, not the one stored before.
    row.ExternalID = AnyText(Entry(valid, "externalId"));
    // The new UserID, Status and Username reach the store only here. An earlier return leaves the
    // row as it was, and the client can send the request again.
    if (auto s = d_.scim_user_dao->UpdateWithExternalID(ctx, row); !s) {
      return Internal(s.error());
    }
    if (auto s = StoreCount(ctx); !s) return Fail(s.error());
    // The answer is what the next read answers: the row as stored, with the
    // time of this change.
    auto stored = d_.scim_user_dao->GetByID(ctx, row.UniqueID);
    if (!stored) return Internal(stored.error());
    // Delete does not take the lock of the name, so the row can be gone by this read.
    if (!*stored) return NotFound();
    return BuildResponse(**stored);
  }

  static Status StoreAttributes(po::ScimUserPO& row, const Any::Object& map) {
    // The row's Attribute is assigned only after the encoding worked; on failure it keeps its
    // earlier text.
    auto text = models::EncodeJSON(models::ResourceAttributes(map));
    if (!text) return Fail(text.error());
    row.Attribute = db::CipherText{std::move(*text)};
    return Ok();
  }

  static Result<Any::Object> StoredAttributes(const po::ScimUserPO& row) {
    const std::string& text = row.Attribute.String();
    // An empty text stands for no attributes and is not handed to the decoder, so such a row reads
    // as an empty map.
    if (text.empty()) return Any::Object{};
    auto map = models::DecodeResourceAttributes(text, models::NumberMode::kFloat);
    if (!map) return Fail(map.error());
    return Any::Object(std::move(*map));
  }

  // Counts the rows and stores the count. A count that began after this
  // change was written serves it, so one count serves every change written
  // while the one before it ran, and the last count stored is the final one.
  Status StoreCount(const Context& ctx) {
    // The task may capture by reference because Run calls it on the leading caller's thread before
    // it returns. A caller that waited gets the outcome of the leader's count, made with the
    // leader's context.
    auto s = counts_.Run([&]() -> Status {
      auto n = d_.scim_user_dao->Count(ctx);
      if (!n) return Fail(n.error());
      (void)d_.cfg->SetInt(cfgs::kSyncUserCount, static_cast<int>(*n));
      return Ok();
    });
    if (!s) return Internal(s.error());
    return Ok();
  }

  models::ResourceResponse BuildResponse(const po::ScimUserPO& row) const {
    models::ResourceResponse r;
    // Attributes that cannot be decoded give an empty map, so one such row does not fail a whole
    // search; its state and frame are still answered.
    r.ResourceAttributes =
        models::ResourceAttributes(StoredAttributes(row).value_or(Any::Object{}));
    // Set after the stored attributes so that the row's Status wins over any "active" saved among
    // them.
    r.ResourceAttributes["active"] = Any(row.Status == kActive);
    SetResourceFrame(r, type_, row.UniqueID, row.ExternalID, row);
    return r;
  }

  UserHandleDeps d_;
  log::LoggerPtr log_;
  ScimResourceType type_;
  KeyedMutex names_;  // Create and Replace of one user name, one at a time
  SharedRun counts_;  // the counts of the rows for "sync.user.count"
};

}  // namespace

std::unique_ptr<ResourceHandle> NewUserResourceTypeHandle(UserHandleDeps deps) {
  // Building the handle already calls get_pm_info once when it is set, so this returns only after
  // that call has ended.
  return std::make_unique<UserResourceTypeHandle>(std::move(deps));
}

}  // namespace tavix::scim
