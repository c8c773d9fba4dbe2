// The import rules: directory groups mapped to groups of the user platform.
#include <fmt/format.h>

#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "directory/directory_import_service_impl.h"
#include "frame/cfgs/config_keys.h"
#include "frame/metadata/request_context.h"

namespace tavix::directory {
namespace {

// Doubled braces are fmt's escape for literal ones, so the logged text stands in a single pair.
std::string RuleText(const model::ImportRule& r) {
  return fmt::format(
      "{{UniqueID:{} Type:{} ThirdPartGroupID:{} ThirdPartGroupName:{} QRVGroupID:{} "
      "QRVGroupName:{}}}",
      r.UniqueID, r.Type, r.ThirdPartGroupID, r.ThirdPartGroupName, r.QRVGroupID, r.QRVGroupName);
}

}  // namespace

// Joins the stored rules with the current directory and platform groups. All three lists must be
// read before any rule is judged; a failed read ends the call, so it is never mistaken for an
// empty list that would make every rule look stale.
Result<model::ListImportRuleResp> directoryImportService::ListImportRules(const Context& ctx) {
  auto base = directoryService_->GetLdapBaseConfig(ctx);
  if (!base) return Fail(base.error());
  auto stored = importRuleDao_->ListByType(ctx, base->Type);
  if (!stored) return Fail(stored.error());
  auto groups = fetchRuleGroups(ctx);
  if (!groups) {
    l_->Warnf("failed to get third-part groups: {}", groups.error());
    return Fail(groups.error());
  }
  auto qrv = serviceStrategyManager_->Strategy().ListGroups(ctx);
  if (!qrv) {
    l_->Warnf("failed to get qrv groups: {}", qrv.error());
    return Fail(qrv.error());
  }

  model::ListImportRuleResp resp;
  std::map<std::string, std::string> qrv_names;
  // The name map must be complete before the next loop, since GetFullName is given the names of
  // all groups. It also serves below to tell whether a rule's platform group still exists.
  for (const auto& g : *qrv) qrv_names[g.UniqueId] = g.Name;
  for (auto& g : *qrv) {
    g.FullName = g.GetFullName(qrv_names);
    if (g.UpId.empty()) resp.QRVTopGroup = g.UniqueId;
  }
  // The pointers lead into `groups`, which is why that list is moved into the response only at the
  // very end.
  std::unordered_map<std::string, const model::ThirdPartGroup*> third;
  for (const auto& g : *groups) third[g.ID] = &g;

  std::vector<std::string> stale;
  std::vector<const model::ImportRule*> unseen;  // groups outside the scope, or gone
  for (auto& rule : *stored) {
    auto t = third.find(rule.ThirdPartGroupID);
    auto q = qrv_names.find(rule.QRVGroupID);
    // The directory group is tested first, so a rule outside the scope is not deleted here for
    // lacking its platform group; it is judged only by whether the directory still has its group.
    if (t == third.end()) {
      unseen.push_back(&rule);
      continue;
    }
    if (q == qrv_names.end()) {
      l_->Warnf("qrv group has been deleted: {}", RuleText(rule));
      stale.push_back(rule.UniqueID);
      continue;
    }
    // The current names replace the stored ones in the answer only; nothing is written back here.
    rule.ThirdPartGroupName = t->second->Name;
    rule.QRVGroupName = q->second;
    resp.Rules.push_back(std::move(rule));
  }
  // A group outside the current scope is left out of the answer; its rule
  // goes only when the group is gone from the directory itself, so that a
  // scope narrowed and widened again finds its rules as they were.
  if (!unseen.empty()) {
    // This wider read costs another directory listing, so it is done only when some rule found no
    // group in scope.
    auto present = directoryGroupIds(ctx);
    for (const auto* rule : unseen) {
      // Without a reliable list no rule is given up: a failed read keeps them all.
      if (!present || present->contains(rule->ThirdPartGroupID)) {
        l_->Infof("third-part group outside the import scope: {}", RuleText(*rule));
      } else {
        l_->Warnf("third-part group has been deleted: {}", RuleText(*rule));
        stale.push_back(rule->UniqueID);
      }
    }
  }
  if (!stale.empty()) {
    // Deletion runs after the answer, on its own context, one task at a time under the mutex. It
    // stops at the first failure; the rules left over remain stored, and the next listing judges
    // them again. The inner block releases the mutex before the hook is called.
    background_.Start([this, stale = std::move(stale)] {
      {
        std::lock_guard lock(clearInvalidImportRuleMutex_);
        const Context bg = Context::Background();
        for (const auto& id : stale) {
          if (!importRuleDao_->DeleteByID(bg, id)) break;
        }
      }
      if (options_.on_background_task) options_.on_background_task();
    });
  }
  resp.ThirdPartGroups = std::move(*groups);
  resp.QRVGroups = std::move(*qrv);
  return resp;
}

// The ids of the groups in the directory regardless of import scope. Nothing returned means "not
// known", which differs from an empty set: the caller would take the latter as proof that every
// group is gone.
std::optional<std::unordered_set<std::string>> directoryImportService::directoryGroupIds(
    const Context& ctx) {
  auto base = directoryService_->GetLdapBaseConfig(ctx);
  if (!base) return std::nullopt;
  auto groups = base->LdapImpl == define::kLdapImplEntraID
                    ? entraService_->ListGroups(ctx, true, {})
                    : fetchLDAPGroups(ctx, true, true);
  if (!groups) {
    l_->Warnf("failed to read the directory's groups, no rule deleted: {}", groups.error());
    return std::nullopt;
  }
  std::unordered_set<std::string> ids;
  for (const auto& g : *groups) ids.insert(g.ID);
  return ids;
}

// The task starts even when saving failed; both counts are then zero and no event is posted, but
// the hook still runs. The user id is read from the context now, as the task may run after the
// request is over.
Status directoryImportService::SaveImportRules(const Context& ctx,
                                               const std::vector<model::ImportRule>& rules) {
  auto base = directoryService_->GetLdapBaseConfig(ctx);
  if (!base) return Fail(base.error());
  auto saved = importRuleDao_->SaveRules(ctx, base->Type, rules);
  const size_t added = saved ? saved->added.size() : 0;
  const size_t removed = saved ? saved->removed.size() : 0;
  background_.Start([this, user = metadata::GetUserID(ctx), added, removed] {
    postRuleEvents(user, added, removed);
    if (options_.on_background_task) options_.on_background_task();
  });
  if (!saved) return Fail(saved.error());
  return Ok();
}

// Posts one event per rule, additions first: two added and one removed give three events. Without
// a readable base configuration there is no target to name, so a warning is logged and none are
// posted.
void directoryImportService::postRuleEvents(const std::string& user_id, size_t added,
                                            size_t removed) {
  if (added == 0 && removed == 0) return;
  auto text = configs_->GetJsonText(cfgs::kLdapConfigBase);
  std::optional<model::LdapBaseConfig> base;
  // Two levels are tested: the read must have succeeded, and it must have found a text.
  if (text && *text) {
    if (auto decoded = models::DecodeJSON<model::LdapBaseConfig>(**text))
      base = std::move(*decoded);
  }
  if (!base) {
    l_->Warnf("config not found");
    return;
  }
  model::Entity target;
  target.Type = "ldap";
  target.DisplayName = std::string(define::LdapImplType(base->LdapImpl).GetName());
  auto post = [&](std::string_view type) {
    systemLog_->ToBuilder()
        .Tag(std::string(systemlog::kTagDirectory))
        .EventType(std::string(type))
        .ActorUserByID(user_id)
        .Target(target)
        .EventSuccess()
        .Post();
  };
  for (size_t i = 0; i < added; ++i) post(systemlog::kEventRuleAdd);
  for (size_t i = 0; i < removed; ++i) post(systemlog::kEventRuleDelete);
}

// Counts the stored rules of the current type as they are, including those ListImportRules would
// leave out because their groups are out of scope or gone.
Result<bool> directoryImportService::CheckHasRules(const Context& ctx) {
  auto base = directoryService_->GetLdapBaseConfig(ctx);
  if (!base) return Fail(base.error());
  auto stored = importRuleDao_->ListByType(ctx, base->Type);
  if (!stored) return Fail(stored.error());
  return !stored->empty();
}

}  // namespace tavix::directory
