// A rule tying a directory group to a user-platform group (`import_rule`).
#pragma once

#include <string>

#include "data/po/model.h"

namespace tavix::po {

struct ImportRulePO : BaseModel {
  std::string UniqueID;
  std::string Type;  // "AD" or "LDAP": the directory type the rule belongs to
  std::string ThirdPartGroupID;
  std::string QRVGroupID;

  static constexpr std::string_view TableName() { return "import_rule"; }
  bool operator==(const ImportRulePO&) const = default;
};

const Table<ImportRulePO>& ImportRuleTable();

}  // namespace tavix::po
