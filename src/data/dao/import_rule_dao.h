// The rules that give the users of a directory group a group of the user
// platform (`import_rule`), saved as a whole set per directory type.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "data/db/database_service.h"
#include "data/directory/users.h"
#include "data/po/import_rule_po.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace tavix::dao {

struct SavedRules {
  std::vector<po::ImportRulePO> added;
  std::vector<po::ImportRulePO> removed;
};

class ImportRuleDao {
 public:
  virtual ~ImportRuleDao() = default;

  // Removes every row for good, deleted ones included.
  virtual Status DeleteAll(const Context& ctx) = 0;
  virtual Status DeleteByID(const Context& ctx, std::string_view unique_id) = 0;
  // The live rules of the type, group names empty.
  virtual Result<std::vector<model::ImportRule>> ListByType(const Context& ctx,
                                                            std::string_view type) = 0;
  // Makes the stored rules of `type` equal to `rules` (keyed by directory
  // group and platform group): unchanged rules stay, new ones are inserted in
  // one statement, missing ones marked deleted, all in one transaction; no
  // transaction when nothing changes.
  virtual Result<SavedRules> SaveRules(const Context& ctx, std::string_view type,
                                       const std::vector<model::ImportRule>& rules) = 0;
};

std::unique_ptr<ImportRuleDao> NewImportRuleDao(std::shared_ptr<db::DatabaseService> db);

}  // namespace tavix::dao
