/*
 * Builds the API answer for the rule listing by copying rules, directory groups and platform
 * groups, in that order, into their API types. The source is left unchanged, and each list keeps
 * its order.
 */
#include "data/directory/rules/list_import_rules.h"

namespace tavix::model {

models::ListLdapImportRulesResp ListImportRuleResp::ToVoResponse() const {
  models::ListLdapImportRulesResp r;
  // Engages the list before the loop, so with no rules the answer holds an empty list, not an
  // absent one; push_back below also relies on it.
  r.Rules.emplace();
  for (const auto& rule : Rules) {
    models::LdapImportRule a;
    a.UniqueID = rule.UniqueID;
    a.Type = rule.Type;
    a.ThirdPartGroupID = rule.ThirdPartGroupID;
    a.ThirdPartGroupName = rule.ThirdPartGroupName;
    a.QrvGroupID = rule.QRVGroupID;
    a.QrvGroupName = rule.QRVGroupName;
    r.Rules->push_back(std::move(a));
  }
  r.ThirdPartGroups.emplace();
  for (const auto& g : ThirdPartGroups) {
    models::ThirdPartGroup a;
    a.ID = g.ID;
    a.Name = g.Name;
    a.FullName = g.FullName;
    a.UpID = g.UpID;
    a.UpIds = g.UpIds;
    r.ThirdPartGroups->push_back(std::move(a));
  }
  r.QrvGroups.emplace();
  for (const auto& g : QRVGroups) {
    models::QrvGroup a;
    a.UniqueID = g.UniqueId;
    a.Name = g.Name;
    a.FullName = g.FullName;
    a.UpID = g.UpId;
    a.UpIds = g.UpIds;
    r.QrvGroups->push_back(std::move(a));
  }
  return r;
}

}  // namespace tavix::model
