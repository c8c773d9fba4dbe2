/*
 * Maps directory-to-platform group rules to their table, with a hand-written header in place of
 * HeaderColumns. Only the JSON side differs: `id` and `deleted_at` are given members too, while
 * the SQL column names are the same.
 */
#include "data/po/import_rule_po.h"

namespace tavix::po {

const Table<ImportRulePO>& ImportRuleTable() {
  using R = ImportRulePO;
  static const Table<R> t = [] {
    // The header of this row model keeps the field names as JSON keys.
    std::vector<Column<R>> cols = {
        Col<&R::Id, R>("id", {"ID"}),
        Col<&R::CreatedAt, R>("created_at", {"CreatedAt"}),
        Col<&R::UpdatedAt, R>("updated_at", {"UpdatedAt"}),
        Col<&R::DeletedAt, R>("deleted_at", {"DeletedAt"}),
    };
    // From here on the JSON keys equal the column names, unlike the header above.
    cols.push_back(Col<&R::UniqueID, R>("unique_id", {"unique_id"}));
    cols.push_back(Col<&R::Type, R>("type", {"type"}));
    cols.push_back(Col<&R::ThirdPartGroupID, R>("third_part_group_id", {"third_part_group_id"}));
    cols.push_back(Col<&R::QRVGroupID, R>("qrv_group_id", {"qrv_group_id"}));
    return Table<R>(R::TableName(), std::move(cols));
  }();
  return t;
}

}  // namespace tavix::po
