/*
 * Formats table names, columns and conditions into statement text and passes the values
 * separately, taking both from one Where so that placeholder numbers and values stay in step.
 */
#include "data/dao/store.h"

namespace tavix::dao {

Result<std::vector<std::string>> SelectTexts(db::Executor& ex, std::string_view table,
                                             std::string_view col, const Where& w,
                                             std::string_view tail) {
  auto rows = ex.Query(fmt::format("SELECT {} FROM {} {} {}", col, table, w.Sql(), tail),
                       w.params());
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  // `col` is both the select text and the name each value is read back by, so both uses must
  // agree.
  for (size_t i = 0; i < rows->size(); ++i) out.push_back(rows->Text(i, col));
  return out;
}

Result<int64_t> Count(db::Executor& ex, std::string_view table, const Where& w) {
  auto rows = ex.Query(fmt::format("SELECT count(*) AS n FROM {} {}", table, w.Sql()), w.params());
  if (!rows) return Fail(rows.error());
  // An aggregate without GROUP BY gives one row even when nothing matches, so row 0 exists.
  return rows->Int(0, "n");
}

Status SoftDelete(db::Executor& ex, std::string_view table, const Where& w) {
  return Update(ex, table, "deleted_at = now()", w);
}

Status Update(db::Executor& ex, std::string_view table, std::string_view set, const Where& w) {
  auto n = ex.Exec(fmt::format("UPDATE {} SET {} {}", table, set, w.Sql()), w.params());
  if (!n) return Fail(n.error());
  return Ok();
}

std::string PageTail(int64_t offset, int64_t limit) {
  std::string out;
  // A limit of 0 still writes LIMIT 0; (20, 10) gives " LIMIT 10 OFFSET 20".
  if (limit >= 0) out += fmt::format(" LIMIT {}", limit);
  if (offset > 0) out += fmt::format(" OFFSET {}", offset);
  return out;
}

}  // namespace tavix::dao
