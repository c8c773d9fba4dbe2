/*
 * Serves SCIM groups by keeping two sides in step: the group and member rows in the store, and the
 * matching group on the platform behind the strategy proxy. Store rows name members by SCIM user
 * id while the platform uses its own user ids, so changes translate between them through the user
 * table. Replace and Patch both end in ReplaceLocked, which merges the name, computes the member
 * differences, and changes the platform before the store. Around that step it keeps a mark of the
 * touched members in the configuration. Changes and reads first repair marks left behind, taking
 * the platform's membership as the truth.
 */
#include "idp/scim/group_handle.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <unordered_set>

#include "frame/cfgs/config_keys.h"
#include "frame/helper/convert.h"
#include "idp/scim/filter.h"
#include "idp/scim/patch.h"
#include "idp/scim/search_page.h"
#include "idp/scim/text.h"
#include "idp/scim/values.h"
#include "lib/utils/random.h"
#include "lib/utils/text.h"

namespace tavix::scim {
namespace {

using models::Any;

// Looked for inside the error text of AddUserGroup. It is the sole sign of a name collision, so if
// the platform's wording differs from this, a collision ends as a plain 500 instead of reusing the
// group.
constexpr std::string_view kNameTaken = "group name already exists";
// Users in this state are left out when ReplaceLocked adds people to the platform group.
constexpr std::string_view kDeactivated = "DEACTIVATED";

// The group as the identity provider sends it.
struct ThirdGroup {
  // Trimmed of surrounding space; Create and ReplaceLocked refuse the request when nothing is
  // left.
  std::string DisplayName;
  std::string ExternalId;
  std::vector<std::string> Members;  // SCIM user ids, first-seen order, no repeats
};

// A member's id; nothing for a group member or an empty value.
std::optional<std::string> ParseMember(const Any::Object& member) {
  const Any& type = Entry(member, "type");
  // Only the exact text "Group" is filtered out. A member of another type, or of a type that is no
  // string, is read as a user id.
  if (type.IsString() && type.AsString() == "Group") return std::nullopt;
  std::string value = AnyText(Entry(member, "value"));
  if (value.empty()) return std::nullopt;
  return value;
}

// Reads leniently and never reports an error: members that are no objects, are groups or have no
// value are dropped. Callers must check DisplayName themselves.
ThirdGroup GetThirdGroup(const Any::Object& m) {
  ThirdGroup g;
  g.DisplayName = std::string(utils::TrimSpace(AnyText(Entry(m, "displayName"))));
  g.ExternalId = AnyText(Entry(m, "externalId"));
  // Anything but an array leaves Members empty, and ReplaceLocked takes an empty list as the
  // removal of every recorded member.
  if (const Any& members = Entry(m, "members"); members.IsArray()) {
    for (const Any& e : members.AsArray()) {
      if (!e.IsObject()) continue;
      if (auto id = ParseMember(e.AsObject())) g.Members.push_back(std::move(*id));
    }
  }
  // Later steps build one row per entry of this list, so a repeated id would otherwise be recorded
  // twice.
  g.Members = helper::RemoveRepByMap(g.Members);
  return g;
}

// A list's texts for membership checks: the lists can hold a large group's
// every member. The list must outlive the set.
std::unordered_set<std::string_view> SetOf(const std::vector<std::string>& list) {
  // The set holds views into the list's strings, so the list must not be changed either while the
  // set is in use.
  return {list.begin(), list.end()};
}

// The texts in double quotes of a removal's path and the "value" texts of
// its value: the members it may name.
std::vector<std::string> NamedByRemovals(const std::vector<Operation>& ops) {
  // Collects candidates without parsing the filter, so it may pick up quoted texts that are no
  // members. HeldUnrecorded drops those, as it keeps only ids of known users whom the platform
  // group holds.
  std::vector<std::string> named;
  for (const auto& op : ops) {
    if (LowerAscii(op.Op) != "remove") continue;
    std::string_view path = op.Path;
    // Takes the quotes in pairs: members[value eq "a" or value eq "b"] gives a, then b. The search
    // resumes after each closing quote, and a last quote without a partner ends the walk.
    for (size_t open = path.find('"'); open != std::string_view::npos;) {
      size_t close = path.find('"', open + 1);
      if (close == std::string_view::npos) break;
      named.emplace_back(path.substr(open + 1, close - open - 1));
      open = path.find('"', close + 1);
    }
    auto add_value = [&](const Any& v) {
      if (v.IsObject()) {
        if (std::string text = AnyText(Entry(v.AsObject(), "value")); !text.empty()) {
          named.push_back(std::move(text));
        }
      }
    };
    // A removal may carry one member object or an array of them; both forms go through the same
    // check, and entries without a value add nothing.
    if (op.Value.IsArray()) {
      for (const Any& v : op.Value.AsArray()) add_value(v);
    } else {
      add_value(op.Value);
    }
  }
  return helper::RemoveRepByMap(named);
}

// up_id is the unique id of the group's store row, not the platform group's id, and value is the
// SCIM user id. The type is fixed because ParseMember has already dropped nested groups.
po::ScimGroupMember MemberRow(const std::string& up_id, const std::string& value) {
  po::ScimGroupMember m;
  m.UniqueID = utils::NewUUID();
  m.UpID = up_id;
  m.Type = std::string(po::kScimMemberUser);
  m.Value = value;
  return m;
}

class GroupResourceTypeHandle final : public ResourceHandle {
 public:
  // log_ is set from d_.logger after d has been moved into d_, so d_ must stay declared before
  // log_: members are initialised in the order of their declaration.
  explicit GroupResourceTypeHandle(GroupHandleDeps d)
      : d_(std::move(d)),
        log_(d_.logger),
        type_(ResourceTypeOf("Group", "Group", "/Groups", CoreGroupSchema())) {}

  ScimResourceType GetType() const override { return type_; }

  // Reuses what already exists under the name, separately on each side: the platform group may
  // exist without a row, or the row without a platform group. Platform changes come first, then
  // the member rows, then a new group row.
  Result<models::ResourceResponse> Create(const Context& ctx,
                                          const models::ResourceAttributes& attributes) override {
    std::lock_guard update(update_mu_);
    RepairChanges(ctx);
    // Validate gives back either an error or the checked attributes, and only the checked ones are
    // read from here on.
    auto checked = Validate(type_.schema, Any(Any::Object(attributes)));
    if (auto* e = std::get_if<ErrorResponse>(&checked)) return Answer(*e);
    ThirdGroup tg = GetThirdGroup(std::get<Any::Object>(checked));
    if (tg.DisplayName.empty()) return Answer(InvalidValue());

    auto root = Proxy().GetRootUserGroup(ctx);
    if (!root) return Internal(root.error());
    // Without a root group the id is empty. The same value serves the name check and the creation,
    // so both look under the same parent.
    const std::string root_id = *root ? (*root)->UniqueId : "";
    auto same = Proxy().GroupCheckIfNameExist(tg.DisplayName, root_id);
    if (!same) return Internal(same.error());
    std::string platform_id;
    // A platform group that already has this name is taken over: it gets the provider's external
    // id and no new group is made.
    if (*same) {
      (*same)->ExternalId = tg.ExternalId;
      if (auto s = Proxy().UpdateUserGroup(**same); !s) return Internal(s.error());
      platform_id = (*same)->UniqueId;
    }
    auto found = d_.scim_group_dao->GetByName(ctx, tg.DisplayName);
    if (!found) return Internal(found.error());
    log_->Debugf("[SCIM] Create Group oldScimExist: {}", found->has_value());
    po::ScimGroupPO row;
    if (*found) {
      row = std::move(**found);
    } else {
      // The id is fixed now because the member rows below refer to it before the group row itself
      // is stored.
      row.UniqueID = utils::NewUUID();
    }

    if (!*same) {
      model::QRVGroup params;
      params.Name = tg.DisplayName;
      params.UpId = root_id;
      params.ExternalId = tg.ExternalId;
      if (log_->Enabled(log::Level::kDebug)) {
        log_->Debugf("[SCIM] Create Group userGroupParams: {}",
                     models::EncodeJSON(params).value_or(""));
      }
      auto added = Proxy().AddUserGroup(params);
      if (added) {
        platform_id = *added;
      } else if (added.error().Text().find(kNameTaken) != std::string::npos) {
        // The name was free at the first check but taken at the creation, so it is looked up once
        // more. If the group still can't be found, the creation's own error is answered as a
        // conflict, 409.
        auto again = Proxy().GroupCheckIfNameExist(tg.DisplayName, root_id);
        if (!again || !*again) return Wrapped(409, added.error());
        log_->Infof("[SCIM] group {} already exists in VQS, reusing id {}", tg.DisplayName,
                    (*again)->UniqueId);
        (*again)->ExternalId = tg.ExternalId;
        // A failure here is only logged, and the request goes on with the existing group under its
        // old external id.
        if (auto s = Proxy().UpdateUserGroup(**again); !s) {
          log_->Warnf("[SCIM] failed to update external id for existing group {}: {}",
                      tg.DisplayName, s.error());
        }
        platform_id = (*again)->UniqueId;
      } else {
        return Internal(added.error());
      }
    }

    std::vector<po::ScimGroupMember> answer;
    if (!tg.Members.empty()) {
      // Ids without a user are skipped here, both for the platform group and for the rows, whereas
      // ReplaceLocked refuses such a request.
      auto known = d_.scim_user_dao->GetByIDs(ctx, tg.Members);
      if (!known) return Internal(known.error());
      std::map<std::string, std::string, std::less<>> user_of;  // SCIM id -> platform id
      for (const auto& u : *known) user_of[u.UniqueID] = u.UserID;
      auto group = PlatformGroup(platform_id);
      if (!group) return Fail(group.error());
      auto in_group = Proxy().ListAllUserIdsInGroup(*group);
      if (!in_group) return Internal(in_group.error());
      const auto in_group_set = SetOf(*in_group);
      std::vector<std::string> to_add;
      for (const auto& id : tg.Members) {
        auto it = user_of.find(id);
        // Users already in the platform group are not added again; the comparison is by platform
        // id, not by SCIM id.
        if (it != user_of.end() && !in_group_set.contains(it->second)) {
          to_add.push_back(it->second);
        }
      }
      // The list now holds platform ids, so two SCIM users with the same platform id would show up
      // twice even though Members has no repeats.
      to_add = helper::RemoveRepByMap(to_add);
      if (!to_add.empty()) {
        if (auto s = Proxy().AddUsersToGroup(*group, to_add); !s) return Internal(s.error());
      }
      // A group created before keeps its member rows; only members not yet
      // recorded get one.
      std::map<std::string, po::ScimGroupMember, std::less<>> recorded;
      if (*found) {
        auto rows = d_.scim_group_member_dao->GetByUpID(ctx, row.UniqueID);
        if (!rows) return Internal(rows.error());
        for (auto& r : *rows) recorded.emplace(r.Value, std::move(r));
      }
      std::vector<po::ScimGroupMember> fresh;
      // Keeps the order of the request in the answer. With members a, b and c, where a is recorded
      // and c has no user, fresh gets b and the answer lists a and b.
      for (const auto& id : tg.Members) {
        if (!user_of.contains(id)) continue;
        if (auto it = recorded.find(id); it != recorded.end()) {
          answer.push_back(it->second);
          continue;
        }
        fresh.push_back(MemberRow(row.UniqueID, id));
        answer.push_back(fresh.back());
      }
      if (auto s = d_.scim_group_member_dao->BatchCreate(ctx, fresh); !s) {
        return Internal(s.error());
      }
    }
    // A new row is stored only after the platform and member steps have succeeded, and it is what
    // ties the SCIM id to the platform group's id.
    if (!*found) {
      row.GroupID = platform_id;
      row.ExternalID = tg.ExternalId;
      row.DisplayName = db::CipherText{tg.DisplayName};
      if (auto s = d_.scim_group_dao->Create(ctx, row); !s) return Internal(s.error());
      log_->Debugf("[SCIM] Create Group Create: {}", row.UniqueID);
    }
    if (auto s = StoreCount(ctx); !s) return Fail(s.error());
    return BuildResponse(row, answer);
  }

  Result<models::ResourceResponse> Replace(const Context& ctx, std::string_view id,
                                           const models::ResourceAttributes& attributes,
                                           bool patch) override {
    std::lock_guard update(update_mu_);
    RepairChanges(ctx);
    return ReplaceLocked(ctx, id, Any::Object(attributes), patch);
  }

  // Turns the operations into a full replacement: it builds the group's current attributes,
  // applies the operations to them in memory and hands the result to ReplaceLocked. Nothing but a
  // pending repair is written before that call.
  Result<models::ResourceResponse> Patch(const Context& ctx, std::string_view id,
                                         const models::Patch& patch) override {
    std::lock_guard patching(patch_mu_);
    // Only the first schema in the list decides whether the body is read as operations.
    const bool patch_op =
        patch.Schemas && !patch.Schemas->empty() && patch.Schemas->front() == kPatchOpSchema;
    if (!patch_op) {
      // Without the PatchOp schema the body is a full replacement.
      std::lock_guard update(update_mu_);
      RepairChanges(ctx);
      return ReplaceLocked(ctx, id, Any::Object(patch.ResourceAttributes), true);
    }
    std::vector<Operation> ops;
    if (patch.Operations) {
      for (const auto& op : *patch.Operations) {
        // Null entries are dropped, so a list of nothing but nulls counts as empty and is refused
        // below.
        if (op) ops.push_back(*op);
      }
    }
    if (ops.empty()) return Answer(InvalidValue());
    // Held from the read of the members to the replace, so that no other
    // change of the group falls in between.
    std::lock_guard update(update_mu_);
    RepairChanges(ctx);
    auto row = d_.scim_group_dao->GetByID(ctx, id);
    if (!row) return Internal(row.error());
    if (!*row) return NotFound();
    auto members = d_.scim_group_member_dao->GetByUpID(ctx, (*row)->UniqueID);
    if (!members) return Internal(members.error());
    Any::Array list;
    for (const auto& m : *members) {
      list.push_back(Any(Any::Object{{"type", Any(m.Type)}, {"value", Any(m.Value)}}));
    }
    // A member that a removal names and the platform group holds is removed
    // there, recorded or not.
    auto held = HeldUnrecorded(ctx, **row, *members, NamedByRemovals(ops));
    if (!held) return Fail(held.error());
    for (const auto& m : *held) {
      list.push_back(
          Any(Any::Object{{"type", Any(std::string(po::kScimMemberUser))}, {"value", Any(m)}}));
    }
    Any::Object map{
        {"schemas", Any(Any::Array{Any(type_.schema.id)})},
        {"id", Any((*row)->UniqueID)},
        {"externalId", Any((*row)->ExternalID)},
        {"displayName", Any((*row)->DisplayName.String())},
        {"members", Any(std::move(list))},
    };
    // Changes the map in place. A fault ends the request here, before the platform or the group's
    // rows are touched.
    if (auto fault = AttributeApplyOperations(map, ops, &type_.schema)) return Answer(*fault);
    // update_mu_ is already held and is not recursive, so this must be ReplaceLocked and not
    // Replace. The flag true skips the schema validation.
    return ReplaceLocked(ctx, id, std::move(map), true, *held);
  }

  // Clears the platform side before the store. If a platform step fails, the rows are still there,
  // so the same request can be sent again.
  Status Delete(const Context& ctx, std::string_view id) override {
    std::lock_guard update(update_mu_);
    RepairChanges(ctx);
    auto row = d_.scim_group_dao->GetByID(ctx, id);
    if (!row) return Internal(row.error());
    if (!*row) return NotFound();
    auto group = Proxy().GetUserGroup((*row)->GroupID);
    if (!group) return Internal(group.error());
    auto members = d_.scim_group_member_dao->GetByUpID(ctx, (*row)->UniqueID);
    if (!members) return Internal(members.error());
    std::vector<std::string> values;
    for (const auto& m : *members) values.push_back(m.Value);
    auto user_ids = d_.scim_user_dao->GetUserIDsByIDs(ctx, values);
    if (!user_ids) return Internal(user_ids.error());
    // A platform group that is already gone is no error: only the rows are left to delete. This
    // also lets a repeated request finish after the platform group was deleted but the row was
    // not.
    if (*group) {
      if (!user_ids->empty()) {
        if (auto s = Proxy().RemoveUsersFromGroup(**group, *user_ids); !s) {
          return Internal(s.error());
        }
      }
      if (auto s = Proxy().DeleteUserGroup(**group); !s) return Internal(s.error());
    }
    if (auto s = d_.scim_group_dao->Delete(ctx, (*row)->UniqueID); !s) return Internal(s.error());
    if (auto s = d_.scim_group_member_dao->DeleteByUpID(ctx, (*row)->UniqueID); !s) {
      return Internal(s.error());
    }
    return StoreCount(ctx);
  }

  Result<models::ResourceResponse> GetByID(const Context& ctx, std::string_view id) override {
    RepairChangesBeforeRead(ctx);
    return ReadGroup(ctx, id);
  }

  // Takes no lock and starts no repair, so ReplaceLocked can call it with update_mu_ held. Going
  // through GetByID there could lock the same mutex twice.
  Result<models::ResourceResponse> ReadGroup(const Context& ctx, std::string_view id) {
    auto row = d_.scim_group_dao->GetByID(ctx, id);
    if (!row) return Internal(row.error());
    if (!*row) return NotFound();
    auto members = d_.scim_group_member_dao->GetByUpID(ctx, (*row)->UniqueID);
    if (!members) return Internal(members.error());
    return BuildResponse(**row, *members);
  }

  Result<models::SearchResponse> SearchViaGet(const Context& ctx,
                                              const std::optional<std::string>& filter,
                                              int64_t count, int64_t start_index) override {
    RepairChangesBeforeRead(ctx);
    SearchPage page;
    auto found = ReadSearchPage(ctx, *d_.scim_group_dao, FilterTable::kGroups, *log_, type_.name,
                                filter, count, start_index, &page);
    if (!found) return Fail(found.error());
    // The members of the whole page are fetched with one query and then sorted by group, rather
    // than with one query per group.
    std::vector<std::string> ids;
    for (const auto& g : found->rows) ids.push_back(g.UniqueID);
    auto members = d_.scim_group_member_dao->GetByUpIDs(ctx, ids);
    if (!members) return Internal(members.error());
    std::map<std::string, std::vector<po::ScimGroupMember>, std::less<>> by_group;
    for (auto& m : *members) by_group[m.UpID].push_back(std::move(m));
    models::SearchResponse out = NewListResponse(found->total, page, found->rows.size());
    for (const auto& g : found->rows) {
      // The index operator makes an empty list for a group without member rows, so such a group is
      // answered with no members.
      out.Resources->push_back(BuildResponse(g, by_group[g.UniqueID]));
    }
    return out;
  }

 private:
  // Asks the manager at each call instead of keeping the strategy, so the handle holds no
  // reference of its own to it.
  gateway::StrategyProxy& Proxy() { return d_.strategy_manager->Strategy(); }

  // For errors straight from the platform or the store. Helpers such as MergeGroup, PlatformGroup
  // and StoreCount return errors already wrapped here, so their callers pass them on with Fail and
  // do not wrap them a second time.
  std::unexpected<Error> Wrapped(int status, const Error& e) {
    return Answer(WrapperScimError(*log_, e, status));
  }
  std::unexpected<Error> Internal(const Error& e) { return Wrapped(500, e); }
  std::unexpected<Error> NotFound() { return Wrapped(404, Error::New("Not Found")); }

  // The platform group with that id; a group that is gone is a failure.
  Result<model::QRVGroup> PlatformGroup(const std::string& id) {
    auto group = Proxy().GetUserGroup(id);
    if (!group) return Internal(group.error());
    // A lookup can succeed and still find nothing; callers that need the group get that case as a
    // 500.
    if (!*group) return Internal(Error::Newf("user group {} not found", id));
    return std::move(**group);
  }

  // Brings the platform group in line with the identity provider's group:
  // adopts or makes one when the row's is gone, renames it otherwise.
  tavix::Status MergeGroup(const Context& ctx, po::ScimGroupPO& row, const ThirdGroup& tg) {
    // Stays empty both when the row has no platform id and when the platform no longer knows that
    // id; the two cases are then handled alike.
    std::optional<model::QRVGroup> group;
    if (!row.GroupID.empty()) {
      auto got = Proxy().GetUserGroup(row.GroupID);
      if (!got) return Internal(got.error());
      group = std::move(*got);
    }
    // The level is checked first so that the JSON texts are not built when debug logging is off.
    if (log_->Enabled(log::Level::kDebug)) {
      log_->Debugf("[SCIM] mergeGroup group, groupId: {}, scimGroup: {}, thirdGroup: {}",
                   row.GroupID, group ? models::EncodeJSON(*group).value_or("") : "null",
                   fmt::format(R"({{"id":"{}","display_name":"{}"}})", row.UniqueID,
                               row.DisplayName.String()),
                   fmt::format(R"({{"DisplayName":"{}","ExternalId":"{}","Members":["{}"]}})",
                               tg.DisplayName, tg.ExternalId, fmt::join(tg.Members, "\",\"")));
    }
    if (!group) {
      row.DisplayName = db::CipherText{tg.DisplayName};
      row.ExternalID = tg.ExternalId;
      auto same = Proxy().GroupCheckIfNameExist(tg.DisplayName, "");
      if (!same) return Internal(same.error());
      // A group of the same name is taken over at this point only if it has no external id yet.
      // Otherwise a creation is tried, and if that reports the name as taken, the existing group's
      // id is used without writing its external id.
      if (*same && (*same)->ExternalId.empty()) {
        (*same)->ExternalId = tg.ExternalId;
        if (auto s = Proxy().UpdateUserGroup(**same); !s) return Internal(s.error());
        row.GroupID = (*same)->UniqueId;
        return UpdateRow(ctx, row);
      }
      model::QRVGroup params;
      params.Name = tg.DisplayName;
      params.ExternalId = tg.ExternalId;
      auto added = Proxy().AddUserGroup(params);
      if (added) {
        row.GroupID = *added;
      } else if (added.error().Text().find(kNameTaken) != std::string::npos) {
        auto again = Proxy().GroupCheckIfNameExist(tg.DisplayName, "");
        // As in Create, a collision whose group can't be found afterwards is answered with 409 and
        // the creation's error.
        if (!again || !*again) return Wrapped(409, added.error());
        log_->Infof("[SCIM] mergeGroup: group {} already exists in VQS, reusing id {}",
                    tg.DisplayName, (*again)->UniqueId);
        row.GroupID = (*again)->UniqueId;
      } else {
        return Internal(added.error());
      }
      return UpdateRow(ctx, row);
    }
    // A new name or external id, each alone too, goes to the platform group
    // and the row.
    if (tg.DisplayName == row.DisplayName.String() && tg.ExternalId == row.ExternalID) {
      return Ok();
    }
    // Skips the platform call when it already has the new values, for instance when an earlier
    // attempt renamed the group but failed to write the row. The row is still written then.
    if (group->Name != tg.DisplayName || group->ExternalId != tg.ExternalId) {
      group->Name = tg.DisplayName;
      group->ExternalId = tg.ExternalId;
      if (auto s = Proxy().UpdateUserGroup(*group); !s) return Internal(s.error());
    }
    row.DisplayName = db::CipherText{tg.DisplayName};
    row.ExternalID = tg.ExternalId;
    return UpdateRow(ctx, row);
  }

  // Writes the row, its external id also when empty (a group sent without
  // one has none).
  tavix::Status UpdateRow(const Context& ctx, const po::ScimGroupPO& row) {
    if (auto s = d_.scim_group_dao->UpdateWithExternalID(ctx, row); !s) {
      return Internal(s.error());
    }
    return Ok();
  }

  // Replace with update_mu_ held by the caller.
  // `held` are members the platform group holds that the store has not
  // recorded: they go from the platform too when the new list leaves them out.
  Result<models::ResourceResponse> ReplaceLocked(const Context& ctx, std::string_view id,
                                                 Any::Object map, bool patch,
                                                 const std::vector<std::string>& held = {}) {
    // Patch hands in a map that was not checked against the schema, so with the flag set only the
    // name and member checks below apply.
    if (!patch) {
      // Validates a copy, because the original attributes are still needed for the warning if the
      // check fails.
      auto checked = Validate(type_.schema, Any(map));
      if (auto* e = std::get_if<ErrorResponse>(&checked)) {
        log_->Warnf("[SCIM] ERROR, attributes:{}, {}", RedactedJson(map), e->Text());
        return Answer(*e);
      }
      map = std::move(std::get<Any::Object>(checked));
    }
    ThirdGroup tg = GetThirdGroup(map);
    if (tg.DisplayName.empty()) return Answer(InvalidValue());
    auto found = d_.scim_group_dao->GetByID(ctx, id);
    if (!found) return Internal(found.error());
    if (!*found) return NotFound();
    po::ScimGroupPO row = std::move(**found);
    // Read before anything changes: these rows decide which members may stay, which are to be
    // deleted and which still need a row.
    auto recorded_rows = d_.scim_group_member_dao->GetByUpID(ctx, row.UniqueID);
    if (!recorded_rows) return Internal(recorded_rows.error());
    std::vector<std::string> recorded;
    std::map<std::string, std::string, std::less<>> row_of;  // member -> its row's unique id
    for (const auto& m : *recorded_rows) {
      recorded.push_back(m.Value);
      row_of.emplace(m.Value, m.UniqueID);
    }
    auto known = d_.scim_user_dao->GetByIDs(ctx, tg.Members);
    if (!known) return Internal(known.error());
    std::map<std::string, std::string, std::less<>> user_of;  // SCIM id -> platform id
    for (const auto& u : *known) user_of[u.UniqueID] = u.UserID;
    // A member that names no user is refused before anything changes; one
    // recorded or held before stays, even when its user has gone since.
    for (const auto& m : tg.Members) {
      // With a recorded, b held and c known to neither, a list of a and b passes even if their
      // users are gone, while adding c is refused unless c names a user.
      if (!user_of.contains(m) && !row_of.contains(m) &&
          std::find(held.begin(), held.end(), m) == held.end()) {
        return Answer({"invalidValue", fmt::format("no user has the id {:?}", m), 400});
      }
    }
    // May set a new row.GroupID when the platform group had to be adopted or created, so the group
    // is loaded only after it.
    if (auto s = MergeGroup(ctx, row, tg); !s) return Fail(s.error());
    auto group = PlatformGroup(row.GroupID);
    if (!group) return Fail(group.error());

    auto in_group = Proxy().ListAllUserIdsInGroup(*group);
    if (!in_group) return Internal(in_group.error());

    const auto in_group_set = SetOf(*in_group);
    const auto wanted = SetOf(tg.Members);
    // Example: a and b are recorded, c is held without a row, the request lists b and d, and the
    // platform group holds b's user but not d's. Then to_add is d, and to_del is a and c. All
    // these lists carry SCIM ids, not platform ids.
    std::vector<std::string> kept, to_add, to_del;
    for (const auto& m : tg.Members) {
      auto it = user_of.find(m);
      if (it != user_of.end() && in_group_set.contains(it->second)) {
        kept.push_back(m);
      } else {
        // Also takes in a recorded member whose user is gone. The lookup of platform ids below
        // decides who can really be added.
        to_add.push_back(m);
      }
    }
    for (const auto& m : recorded) {
      if (!wanted.contains(m)) to_del.push_back(m);
    }
    for (const auto& m : held) {
      // A held member that has a row is already covered by the loop above, so it is skipped to
      // keep it from appearing twice.
      if (!wanted.contains(m) && !row_of.contains(m)) to_del.push_back(m);
    }
    log_->Debugf(
        "[SCIM] Replace, allGroupUser:[{}], oldMembers:[{}], newMembers:[{}], needDel:[{}], "
        "needAdd:[{}]",
        fmt::join(*in_group, " "), fmt::join(recorded, " "), fmt::join(tg.Members, " "),
        fmt::join(to_del, " "), fmt::join(to_add, " "));

    // The members this change touches are marked before the platform's
    // membership changes and cleared once the store agrees: a stop or a
    // failure in between leaves the mark, and the repair brings the store in
    // line with the platform.
    std::vector<std::string> touched = to_del;
    touched.insert(touched.end(), to_add.begin(), to_add.end());
    if (!touched.empty()) {
      // Without a stored mark an interrupted change could not be found again, so a failure to
      // write it stops the request before any membership changes.
      if (auto s = MarkChange(row.UniqueID, touched); !s) return Internal(s.error());
    }
    // Runs the repair from its destructor, so every early return below is covered without a call
    // of its own. It holds references to row and touched and must be declared after them, so that
    // it is destroyed first.
    struct Unfinished {
      GroupResourceTypeHandle& handle;
      const Context& ctx;
      const std::string& group;
      const std::vector<std::string>& touched;
      bool done = false;
      ~Unfinished() {
        if (!done && !touched.empty()) handle.RepairChange(ctx, group, touched);
      }
    } unfinished{*this, ctx, row.UniqueID, touched};

    if (!to_del.empty()) {
      auto uids = d_.scim_user_dao->GetUserIDsByIDs(ctx, to_del);
      if (!uids) return Internal(uids.error());
      // Members whose users are gone yield no platform id; for them only the rows are deleted.
      if (!uids->empty()) {
        if (auto s = Proxy().RemoveUsersFromGroup(*group, *uids); !s) return Internal(s.error());
      }
      std::vector<std::string> row_ids;
      for (const auto& m : to_del) {
        // Held members have no row, so they are removed from the platform alone.
        if (auto it = row_of.find(m); it != row_of.end()) row_ids.push_back(it->second);
      }
      if (auto s = d_.scim_group_member_dao->DeleteByIds(ctx, row_ids); !s) {
        return Internal(s.error());
      }
    }
    if (!to_add.empty()) {
      auto uids = d_.scim_user_dao->GetUserIDsByIDs(ctx, to_add);
      if (!uids) return Internal(uids.error());
      // The membership is read anew because the removal above may have changed it since the first
      // read.
      auto now_in = Proxy().ListAllUserIdsInGroup(*group);
      if (!now_in) return Internal(now_in.error());
      const auto now_in_set = SetOf(*now_in);
      std::vector<std::string> remaining;
      for (const auto& u : *uids) {
        if (!now_in_set.contains(u)) remaining.push_back(u);
      }
      log_->Debugf("[SCIM] Replace, scimUserIDs:[{}], existUserIds[{}]", fmt::join(remaining, " "),
                   fmt::join(*now_in, " "));
      if (!remaining.empty()) {
        model::SimpleUserQueryParams query;
        query.UserIds = remaining;
        // Without the users' states no member could be added: a failed read
        // fails the request instead of recording members never added.
        auto users = Proxy().GetAllSimpleUserList(query);
        if (!users) return Internal(users.error());
        std::vector<std::string> add;
        for (const auto& u : *users) {
          // A deactivated user is not added to the platform group, but the member still gets a row
          // below if it has none.
          if (u.Status != kDeactivated) add.push_back(u.UserId);
        }
        if (!add.empty()) {
          if (auto s = Proxy().AddUsersToGroup(*group, add); !s) return Internal(s.error());
        }
      }
    }
    // Every listed member is recorded, also one whose platform user was in
    // the platform group already: the answer and the next read list it, and
    // a later removal finds it.
    std::vector<po::ScimGroupMember> fresh;
    for (const auto& m : tg.Members) {
      if (!row_of.contains(m)) fresh.push_back(MemberRow(row.UniqueID, m));
    }
    if (auto s = d_.scim_group_member_dao->BatchCreate(ctx, fresh); !s) {
      return Internal(s.error());
    }
    // Set as soon as the member rows are written. A failure in the steps after this concerns the
    // group row or the count, not the membership, and needs no repair.
    unfinished.done = true;
    if (!touched.empty()) ClearChange(row.UniqueID);
    // The group changed now, whichever of its parts did.
    if (auto s = UpdateRow(ctx, row); !s) return Fail(s.error());
    if (auto s = StoreCount(ctx); !s) return Fail(s.error());
    // Answers with what the store now holds and not with the request, so the reply matches a read
    // that follows.
    return ReadGroup(ctx, row.UniqueID);
  }

  // By group id, the members of the changes not known to have reached the
  // store.
  using Changes = std::map<std::string, std::vector<std::string>>;

  // Gives no changes when the setting is absent or is no JSON object; only a failed read of the
  // configuration is an error. The stored form maps group ids to member ids, such as
  // {"g1":["a","b"]}.
  Result<Changes> ReadChanges() {
    auto text = d_.cfg->GetJsonText(cfgs::kIdpScimGroupChanges);
    if (!text) return Fail(text.error());
    Changes changes;
    if (!*text) return changes;
    // With exceptions turned off, broken text yields a discarded value, which the object check
    // below turns into an empty result.
    auto j = nlohmann::json::parse(**text, nullptr, false);
    if (!j.is_object()) return changes;
    for (const auto& [group, members] : j.items()) {
      if (!members.is_array()) continue;
      auto& list = changes[group];
      for (const auto& m : members) {
        if (m.is_string()) list.push_back(m.get<std::string>());
      }
    }
    return changes;
  }

  tavix::Status WriteChanges(const Changes& changes) {
    // With nothing left to mark, the setting is given no value at all; ReadChanges reads that as
    // an empty map.
    if (changes.empty()) return d_.cfg->SetJsonText(cfgs::kIdpScimGroupChanges, std::nullopt);
    const nlohmann::json j = changes;
    // Bytes that are not valid UTF-8 are replaced when dumping, where the library's default would
    // throw.
    return d_.cfg->SetJsonText(cfgs::kIdpScimGroupChanges,
                               j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  // Adds to a mark the group may still have from an earlier failure and does not overwrite it: a
  // mark of a joined by a change of a and b becomes a and b.
  tavix::Status MarkChange(const std::string& group, const std::vector<std::string>& members) {
    auto changes = ReadChanges();
    if (!changes) return Fail(changes.error());
    auto& list = (*changes)[group];
    list.insert(list.end(), members.begin(), members.end());
    list = helper::RemoveRepByMap(list);
    // Set before the write, so that a later request looks for changes even if the write reports a
    // failure.
    changes_left_ = true;
    return WriteChanges(*changes);
  }

  // Drops the group's whole list. Failures are only logged, since a mark that stays does no harm
  // to the rows: repairing again compares with the platform and finds nothing more to change.
  void ClearChange(const std::string& group) {
    auto changes = ReadChanges();
    if (changes && changes->erase(group) > 0) {
      if (auto s = WriteChanges(*changes); !s) {
        log_->Warnf("[SCIM] clear the change mark of group {}: {}", group, s.error());
      }
    } else if (!changes) {
      log_->Warnf("[SCIM] clear the change mark of group {}: {}", group, changes.error());
    }
  }

  // Records the touched members as the platform group holds them (a row for
  // each it holds, none for the others), then clears the group's mark. A
  // group or platform group that is gone leaves nothing to agree with.
  tavix::Status RepairMembers(const Context& ctx, const std::string& group_id,
                              const std::vector<std::string>& touched) {
    auto row = d_.scim_group_dao->GetByID(ctx, group_id);
    if (!row) return Fail(row.error());
    // Success here lets the caller clear the mark; an error would make the repair run again and
    // again for a group that no longer exists.
    if (!*row) return Ok();
    auto group = Proxy().GetUserGroup((*row)->GroupID);
    if (!group) return Fail(group.error());
    if (!*group) return Ok();
    auto in_group = Proxy().ListAllUserIdsInGroup(**group);
    if (!in_group) return Fail(in_group.error());
    const auto held = SetOf(*in_group);
    auto known = d_.scim_user_dao->GetByIDs(ctx, touched);
    if (!known) return Fail(known.error());
    // Holds SCIM ids, whereas held has platform ids. A touched member without a user never gets
    // in, so a row it still has is removed below.
    std::unordered_set<std::string> holds;
    for (const auto& u : *known) {
      if (held.contains(u.UserID)) holds.insert(u.UniqueID);
    }
    auto rows = d_.scim_group_member_dao->GetByUpID(ctx, group_id);
    if (!rows) return Fail(rows.error());
    std::unordered_set<std::string> recorded;
    std::vector<std::string> stale;
    const auto touched_set = SetOf(touched);
    for (const auto& r : *rows) {
      recorded.insert(r.Value);
      // Rows of members the change did not touch stay, whatever the platform holds. With a and b
      // touched, only b on the platform and only a recorded, a's row goes and b gets one.
      if (touched_set.contains(r.Value) && !holds.contains(r.Value)) stale.push_back(r.UniqueID);
    }
    std::vector<po::ScimGroupMember> fresh;
    for (const auto& m : touched) {
      if (holds.contains(m) && !recorded.contains(m)) fresh.push_back(MemberRow(group_id, m));
    }
    if (!stale.empty()) {
      if (auto s = d_.scim_group_member_dao->DeleteByIds(ctx, stale); !s) return s;
    }
    if (!fresh.empty()) {
      if (auto s = d_.scim_group_member_dao->BatchCreate(ctx, fresh); !s) return s;
    }
    if (!stale.empty() || !fresh.empty()) {
      log_->Infof(
          "[SCIM] group {}: members recorded as the platform holds them, {} added, {} "
          "removed",
          group_id, fresh.size(), stale.size());
    }
    return Ok();
  }

  // The repair of one unfinished change; a failure leaves its mark for later.
  void RepairChange(const Context& ctx, const std::string& group,
                    const std::vector<std::string>& touched) {
    // Also called from a destructor, which cannot return an error, so a failure is logged and the
    // mark kept.
    if (auto s = RepairMembers(ctx, group, touched); !s) {
      log_->Warnf("[SCIM] repair the members of group {}: {}", group, s.error());
      return;
    }
    ClearChange(group);
  }

  // Repairs every change left unfinished (by an earlier process, or by a
  // failure); update_mu_ held.
  void RepairChanges(const Context& ctx) {
    // The flag spares the configuration read on requests when nothing is pending.
    if (!changes_left_) return;
    auto changes = ReadChanges();
    // Leaves the flag set, so the next request tries again.
    if (!changes) {
      log_->Warnf("[SCIM] read the unfinished group changes: {}", changes.error());
      return;
    }
    bool left = false;
    // Walks a copy of the marks. ClearChange reads and writes the stored ones itself, so it does
    // not disturb this loop, and one group's failure does not keep the others from being repaired.
    for (const auto& [group, touched] : *changes) {
      if (auto s = RepairMembers(ctx, group, touched); !s) {
        log_->Warnf("[SCIM] repair the members of group {}: {}", group, s.error());
        left = true;
        continue;
      }
      ClearChange(group);
    }
    changes_left_ = left;
  }

  void RepairChangesBeforeRead(const Context& ctx) {
    // Checked without the lock so that reads don't wait for running changes when nothing is
    // pending. RepairChanges checks again under the lock, as another thread may have finished the
    // repair meanwhile.
    if (!changes_left_) return;
    std::lock_guard update(update_mu_);
    RepairChanges(ctx);
  }

  // The members among `named` that the store has not recorded in the group
  // and whose platform users the platform group holds.
  Result<std::vector<std::string>> HeldUnrecorded(const Context& ctx, const po::ScimGroupPO& row,
                                                  const std::vector<po::ScimGroupMember>& members,
                                                  std::vector<std::string> named) {
    std::unordered_set<std::string> recorded;
    for (const auto& m : members) recorded.insert(m.Value);
    // Recorded members are already in the list Patch builds, so adding them once more would repeat
    // them.
    std::erase_if(named, [&](const std::string& m) { return recorded.contains(m); });
    if (named.empty()) return std::vector<std::string>{};
    auto known = d_.scim_user_dao->GetByIDs(ctx, named);
    if (!known) return Internal(known.error());
    if (known->empty()) return std::vector<std::string>{};
    auto group = Proxy().GetUserGroup(row.GroupID);
    if (!group) return Internal(group.error());
    // Without a platform group nobody can be held there, which is an empty result and not a
    // failure.
    if (!*group) return std::vector<std::string>{};
    auto in_group = Proxy().ListAllUserIdsInGroup(**group);
    if (!in_group) return Internal(in_group.error());
    const auto held = SetOf(*in_group);
    std::vector<std::string> out;
    for (const auto& u : *known) {
      // Returns SCIM ids, the form in which Patch and ReplaceLocked compare members.
      if (held.contains(u.UserID)) out.push_back(u.UniqueID);
    }
    return out;
  }

  tavix::Status StoreCount(const Context& ctx) {
    // Counts the rows afresh instead of adding or subtracting one, so an earlier missed update
    // corrects itself. Only a failed count fails the request; a failed write of the setting is
    // ignored.
    auto n = d_.scim_group_dao->Count(ctx);
    if (!n) return Internal(n.error());
    (void)d_.cfg->SetInt(cfgs::kSyncGroupCount, static_cast<int>(*n));
    return Ok();
  }

  // Uses the row and members as handed in and reads nothing from the store, so callers must pass
  // the state they want answered.
  models::ResourceResponse BuildResponse(const po::ScimGroupPO& row,
                                         const std::vector<po::ScimGroupMember>& members) const {
    models::ResourceResponse r;
    Any::Array list;
    for (const auto& m : members) {
      list.push_back(Any(Any::Object{{"type", Any(m.Type)}, {"value", Any(m.Value)}}));
    }
    r.ResourceAttributes["displayName"] = Any(row.DisplayName.String());
    r.ResourceAttributes["members"] = Any(std::move(list));
    SetResourceFrame(r, type_, row.UniqueID, row.ExternalID, row);
    return r;
  }

  // Must stay the first of these members, since the constructor reads the logger out of it.
  GroupHandleDeps d_;
  log::LoggerPtr log_;
  ScimResourceType type_;
  // Every change of a group holds update_mu_; a PATCH holds patch_mu_ first.
  std::mutex patch_mu_;
  std::mutex update_mu_;
  // Whether marked changes may be left unfinished: true from the start, so
  // that the first request repairs what an earlier process left.
  std::atomic<bool> changes_left_{true};
};

}  // namespace

// The class is local to this file, so callers create it here and use it through the ResourceHandle
// interface.
std::unique_ptr<ResourceHandle> NewGroupResourceTypeHandle(GroupHandleDeps deps) {
  return std::make_unique<GroupResourceTypeHandle>(std::move(deps));
}

}  // namespace tavix::scim
