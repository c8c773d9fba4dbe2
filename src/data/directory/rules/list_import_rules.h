// The import rules with the directory's groups and the user platform's
// groups, as the rule listing gathers them.
#pragma once

#include <string>
#include <vector>

#include "data/apitypes/directory.h"
#include "data/directory/users.h"
#include "data/platform/groups.h"

namespace tavix::model {

struct ListImportRuleResp {
  std::vector<ImportRule> Rules;
  std::vector<ThirdPartGroup> ThirdPartGroups;
  model::QRVGroups QRVGroups;
  std::string QRVTopGroup;  // id of the top platform group; not shown

  // The API answer: rules, directory groups (without DN) and platform groups.
  models::ListLdapImportRulesResp ToVoResponse() const;
};

}  // namespace tavix::model
