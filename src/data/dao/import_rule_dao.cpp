/*
 * Stores the import rules of each type and works out what a save has to change. SaveRules reads
 * the type's live rows, compares them with the wanted rules by a joined key and writes just the
 * difference. Rows dropped there or by unique id are marked deleted, while DeleteAll erases the
 * rows themselves. The object holds only the database service and asks it for the handle at each
 * use, so its calls share no state of their own.
 */
#include "data/dao/import_rule_dao.h"

#include <map>

#include "data/dao/store.h"
#include "lib/utils/random.h"

namespace tavix::dao {
namespace {

using po::ImportRulePO;

constexpr std::string_view kTable = "import_rule";

const po::Table<ImportRulePO>& T() { return po::ImportRuleTable(); }

// Stored rows and wanted rules must both be keyed through here with the directory group first, or
// SaveRules finds no matches. Groups "eng" and "g7" give "eng-g7".
std::string Key(std::string_view group, std::string_view qrv_group) {
  return fmt::format("{}-{}", group, qrv_group);
}

Where ByType(std::string_view type) {
  Where w;
  w.Add("type = {}", type);
  return w;
}

class importRuleDao : public ImportRuleDao {
 public:
  explicit importRuleDao(std::shared_ptr<db::DatabaseService> db) : db_(std::move(db)) {}

  Status DeleteAll(const Context&) override {
    // Plain SQL, because the SoftDelete used elsewhere in this class would leave the rows in the
    // table.
    auto n = Db()->Exec("DELETE FROM import_rule WHERE id>0");
    if (!n) return Fail(n.error());
    return Ok();
  }

  Status DeleteByID(const Context&, std::string_view unique_id) override {
    Where w;
    w.Add("unique_id = {}", unique_id);
    return SoftDelete(*Db(), kTable, w);
  }

  Result<std::vector<model::ImportRule>> ListByType(const Context&,
                                                    std::string_view type) override {
    auto rows = Select(*Db(), T(), ByType(type));
    if (!rows) return Fail(rows.error());
    std::vector<model::ImportRule> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) {
      model::ImportRule rule;
      rule.UniqueID = r.UniqueID;
      rule.Type = r.Type;
      rule.ThirdPartGroupID = r.ThirdPartGroupID;
      rule.QRVGroupID = r.QRVGroupID;
      out.push_back(std::move(rule));
    }
    return out;
  }

  Result<SavedRules> SaveRules(const Context&, std::string_view type,
                               const std::vector<model::ImportRule>& rules) override {
    auto stored = Select(*Db(), T(), ByType(type));
    if (!stored) return Fail(stored.error());
    std::map<std::string, ImportRulePO> index;
    for (auto& r : *stored) index[Key(r.ThirdPartGroupID, r.QRVGroupID)] = std::move(r);

    SavedRules out;
    for (const auto& rule : rules) {
      // A match is taken out of the index, so what is left after the loop is what nobody wants any
      // more. With A and B stored and B and C wanted, B is erased and stays as it is, C is added,
      // and A remains to be removed.
      auto it = index.find(Key(rule.ThirdPartGroupID, rule.QRVGroupID));
      if (it != index.end()) {
        index.erase(it);
        continue;
      }
      ImportRulePO row;
      row.UniqueID = utils::NewUUID();
      row.Type = std::string(type);
      row.ThirdPartGroupID = rule.ThirdPartGroupID;
      row.QRVGroupID = rule.QRVGroupID;
      out.added.push_back(std::move(row));
    }
    for (auto& [key, row] : index) out.removed.push_back(std::move(row));
    if (out.added.empty() && out.removed.empty()) return out;

    Status s = Db()->Transaction([&](db::Executor& tx) -> Status {
      if (auto st = T().Insert(tx, out.added); !st) return st;
      if (out.removed.empty()) return Ok();
      std::vector<std::string> ids;
      for (const auto& r : out.removed) ids.push_back(r.UniqueID);
      Where w;
      // Goes by the unique ids read above, not by type, so a rule another caller stored in the
      // meantime is not marked.
      w.AnyText("unique_id", ids);
      return SoftDelete(tx, kTable, w);
    });
    if (!s) return Fail(s.error());
    return out;
  }

 private:
  std::shared_ptr<db::OrmDB> Db() const { return db_->OrmDB(); }

  std::shared_ptr<db::DatabaseService> db_;
};

}  // namespace

std::unique_ptr<ImportRuleDao> NewImportRuleDao(std::shared_ptr<db::DatabaseService> db) {
  return std::make_unique<importRuleDao>(std::move(db));
}

}  // namespace tavix::dao
