// The statement helpers every store shares: a condition builder that binds
// every value, reads of live rows through a row model's table, soft deletes
// and counts. Stores never splice a value into statement text.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/db/database_service.h"
#include "data/po/model.h"

namespace tavix::dao {

// Conditions joined by AND, with their bound values. Starts with the
// live-row condition unless told otherwise.
class Where {
 public:
  explicit Where(bool live_only = true) {
    if (live_only) conds_.push_back("deleted_at IS NULL");
  }

  // Binds `p` and answers its placeholder ("$n").
  std::string Bind(db::Param p) {
    params_.push_back(std::move(p));
    return fmt::format("${}", params_.size());
  }
  // Adds a condition; "{}" in `cond` is replaced by the placeholder of `p`.
  Where& Add(std::string_view cond, db::Param p) {
    conds_.push_back(fmt::format(fmt::runtime(cond), Bind(std::move(p))));
    return *this;
  }
  Where& Add(std::string cond) {
    conds_.push_back(std::move(cond));
    return *this;
  }
  // "col = ANY($n::text[])".
  Where& AnyText(std::string_view col, std::span<const std::string> values) {
    return Add(fmt::format("{} = ANY({{}}::text[])", col), po::TextArray(values));
  }
  Where& NotAnyText(std::string_view col, std::span<const std::string> values) {
    return Add(fmt::format("{} <> ALL({{}}::text[])", col), po::TextArray(values));
  }
  Where& AnyInt(std::string_view col, std::span<const int64_t> values) {
    return Add(fmt::format("{} = ANY({{}}::bigint[])", col), po::IntArray(values));
  }
  Where& NotAnyInt(std::string_view col, std::span<const int64_t> values) {
    return Add(fmt::format("{} <> ALL({{}}::bigint[])", col), po::IntArray(values));
  }

  // "WHERE a AND b", or "" without conditions.
  std::string Sql() const {
    if (conds_.empty()) return {};
    std::string out = "WHERE ";
    for (size_t i = 0; i < conds_.size(); ++i) {
      if (i > 0) out += " AND ";
      out += conds_[i];
    }
    return out;
  }
  db::Params& params() { return params_; }
  const db::Params& params() const { return params_; }

 private:
  std::vector<std::string> conds_;
  db::Params params_;
};

// The `columns` (a select list of `t`) of the rows meeting `w`, then `tail`;
// the columns left out keep their zero values.
template <typename Row>
Result<std::vector<Row>> SelectColumns(db::Executor& ex, const po::Table<Row>& t,
                                       std::string_view columns, const Where& w,
                                       std::string_view tail = {}) {
  auto rows = ex.Query(fmt::format("SELECT {} FROM {} {} {}", columns, t.Name(), w.Sql(), tail),
                       w.params());
  if (!rows) return Fail(rows.error());
  return t.Scan(*rows);
}

// The rows of `t` meeting `w`, then `tail` (ORDER BY, LIMIT ...).
template <typename Row>
Result<std::vector<Row>> Select(db::Executor& ex, const po::Table<Row>& t, const Where& w,
                                std::string_view tail = {}) {
  return SelectColumns(ex, t, t.SelectList(), w, tail);
}

// The first row meeting `w` in `order` (lowest id by default); nothing when
// none does. A failing statement is an error, never "not found". The
// first form reads the `columns` (a select list of `t`) only.
template <typename Row>
Result<std::optional<Row>> SelectFirstColumns(db::Executor& ex, const po::Table<Row>& t,
                                              std::string_view columns, const Where& w,
                                              std::string_view order = "ORDER BY id") {
  auto rows = SelectColumns(ex, t, columns, w, fmt::format("{} LIMIT 1", order));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}
template <typename Row>
Result<std::optional<Row>> SelectFirst(db::Executor& ex, const po::Table<Row>& t, const Where& w,
                                       std::string_view order = "ORDER BY id") {
  return SelectFirstColumns(ex, t, t.SelectList(), w, order);
}

// The one text column `col` of every row meeting `w`.
Result<std::vector<std::string>> SelectTexts(db::Executor& ex, std::string_view table,
                                             std::string_view col, const Where& w,
                                             std::string_view tail = {});

Result<int64_t> Count(db::Executor& ex, std::string_view table, const Where& w);

// Marks the rows meeting `w` deleted.
Status SoftDelete(db::Executor& ex, std::string_view table, const Where& w);

// Runs "UPDATE table SET <set> <where>"; `set` refers to placeholders bound
// in `w` before the conditions were added, or binds its own through `w`.
Status Update(db::Executor& ex, std::string_view table, std::string_view set, const Where& w);

// "LIMIT n OFFSET m" of a page: no offset when 0 or less, no limit when the
// page size is negative.
std::string PageTail(int64_t offset, int64_t limit);

}  // namespace tavix::dao
