// Row models: the shared row header, the column value types and the one
// column table per model that maps it to and from statements. Stores never
// map columns by hand; they ask the model's table for its select list, its
// insert statement, its record or named-column update and its rows.
//
//   struct AdOuPO : BaseModel { std::string UniqueID; ... };
//   const Table<AdOuPO>& AdOuTable();   // header columns first, then the rest
//
// Values: texts and integers bind as text, encrypted columns (`CipherText`)
// as bytea through the process-wide column cipher, JSON columns as their JSON
// text, times as RFC 3339 text and read back as Unix microseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "data/db/cipher_text.h"
#include "data/db/orm_db.h"
#include "data/po/import_options.h"
#include "lib/errors/error.h"

namespace tavix::po {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

// The row header of every table but `leveldb` and `schema_migrations`.
struct BaseModel {
  int64_t Id = 0;  // assigned by the database
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;  // a row is live while this is empty

  bool operator==(const BaseModel&) const = default;
};

// A list of texts kept as a JSON array; an absent list is the JSON null.
using Strs = std::optional<std::vector<std::string>>;

// RFC 3339 text in UTC with microseconds ("2026-01-02T03:04:05.000006Z").
std::string FormatTime(Time t);

// How a column is selected and bound.
enum class ColumnKind {
  kText,
  kInt,
  kCipher,
  kJson,
  kTime,  // selected as Unix microseconds
};

// One column of a row model: how it binds, scans, counts as empty and writes
// its JSON member.
template <typename Row>
struct Column {
  std::string_view name;
  ColumnKind kind;
  Result<db::Param> (*bind)(const Row&);
  Status (*scan)(Row&, const std::optional<std::string>&);
  bool (*empty)(const Row&);
  // The JSON member written for the row ("" writes none).
  std::string_view json_key;
  bool omit_empty = false;
  void (*to_json)(const Row&, nlohmann::ordered_json&, std::string_view key);
};

// The value codecs of the column types.
namespace codec {

Result<db::Param> Bind(const std::string& v);
Result<db::Param> Bind(int64_t v);
Result<db::Param> Bind(const db::CipherText& v);
Result<db::Param> Bind(const Strs& v);
Result<db::Param> Bind(const std::optional<db::EncryptData>& v);
Result<db::Param> Bind(Time v);  // the zero time binds NULL
Result<db::Param> Bind(const std::optional<Time>& v);
Result<db::Param> Bind(const ImportOptions& v);

Status Scan(std::string& out, const std::optional<std::string>& v);
Status Scan(int64_t& out, const std::optional<std::string>& v);
Status Scan(db::CipherText& out, const std::optional<std::string>& v);
Status Scan(Strs& out, const std::optional<std::string>& v);
Status Scan(std::optional<db::EncryptData>& out, const std::optional<std::string>& v);
Status Scan(Time& out, const std::optional<std::string>& v);
Status Scan(std::optional<Time>& out, const std::optional<std::string>& v);
// NULL reads as the zero options.
Status Scan(ImportOptions& out, const std::optional<std::string>& v);

inline bool Empty(const std::string& v) { return v.empty(); }
inline bool Empty(int64_t v) { return v == 0; }
inline bool Empty(const db::CipherText& v) { return !v.Data.has_value(); }
inline bool Empty(const Strs& v) { return !v.has_value(); }
inline bool Empty(const std::optional<db::EncryptData>& v) { return !v.has_value(); }
inline bool Empty(Time v) { return v == Time{}; }
inline bool Empty(const std::optional<Time>& v) { return !v.has_value(); }
inline bool Empty(const ImportOptions& v) { return v.IsZero(); }

void Json(nlohmann::ordered_json& j, std::string_view key, const std::string& v);
void Json(nlohmann::ordered_json& j, std::string_view key, int64_t v);
void Json(nlohmann::ordered_json& j, std::string_view key, const db::CipherText& v);
void Json(nlohmann::ordered_json& j, std::string_view key, const Strs& v);
void Json(nlohmann::ordered_json& j, std::string_view key, const std::optional<db::EncryptData>& v);
void Json(nlohmann::ordered_json& j, std::string_view key, Time v);
void Json(nlohmann::ordered_json& j, std::string_view key, const std::optional<Time>& v);
void Json(nlohmann::ordered_json& j, std::string_view key, const ImportOptions& v);

template <typename T>
constexpr ColumnKind KindOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return ColumnKind::kText;
  } else if constexpr (std::is_same_v<T, db::CipherText>) {
    return ColumnKind::kCipher;
  } else if constexpr (std::is_same_v<T, Time> || std::is_same_v<T, std::optional<Time>>) {
    return ColumnKind::kTime;
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return ColumnKind::kInt;
  } else {
    return ColumnKind::kJson;
  }
}

}  // namespace codec

// JSON member options of a column.
struct JsonKey {
  std::string_view key;  // "" writes no member
  bool omit_empty = false;
};

// The column of member `M` (an integral or enumeration member is held as a
// 64-bit integer; any other member type needs codec overloads, as the import
// options have).
template <auto M, typename Row>
Column<Row> Col(std::string_view name, JsonKey json) {
  using Field = std::remove_cvref_t<decltype(std::declval<Row&>().*M)>;
  Column<Row> c;
  c.name = name;
  c.kind = codec::KindOf<Field>();
  c.json_key = json.key;
  c.omit_empty = json.omit_empty;
  if constexpr (std::is_integral_v<Field> || std::is_enum_v<Field>) {
    c.bind = [](const Row& r) { return codec::Bind(static_cast<int64_t>(r.*M)); };
    c.scan = [](Row& r, const std::optional<std::string>& v) -> Status {
      int64_t n = 0;
      if (auto s = codec::Scan(n, v); !s) return s;
      r.*M = static_cast<Field>(n);
      return Ok();
    };
    c.empty = [](const Row& r) { return static_cast<int64_t>(r.*M) == 0; };
    c.to_json = [](const Row& r, nlohmann::ordered_json& j, std::string_view key) {
      codec::Json(j, key, static_cast<int64_t>(r.*M));
    };
  } else {
    c.bind = [](const Row& r) { return codec::Bind(r.*M); };
    c.scan = [](Row& r, const std::optional<std::string>& v) { return codec::Scan(r.*M, v); };
    c.empty = [](const Row& r) { return codec::Empty(r.*M); };
    c.to_json = [](const Row& r, nlohmann::ordered_json& j, std::string_view key) {
      codec::Json(j, key, r.*M);
    };
  }
  return c;
}

// The header columns of a model built on BaseModel, JSON "created_at" and
// "updated_at" (id and deleted_at are not written).
template <typename Row>
std::vector<Column<Row>> HeaderColumns() {
  return {
      Col<&Row::Id, Row>("id", {}),
      Col<&Row::CreatedAt, Row>("created_at", {"created_at"}),
      Col<&Row::UpdatedAt, Row>("updated_at", {"updated_at"}),
      Col<&Row::DeletedAt, Row>("deleted_at", {}),
  };
}

// Untyped parts of the statement builders (model.cpp).
namespace internal {

// "name" or the expression that selects a time as Unix microseconds.
std::string SelectExpr(std::string_view name, ColumnKind kind);
// "$n" with the cast the column needs on insert.
std::string InsertValue(std::string_view name, ColumnKind kind, size_t n);
// Appends one field of COPY text format: \N for NULL, bytes as \\x hex,
// texts with backslash, tab, newline and carriage return escaped.
void AppendCopyField(std::string& out, const db::Param& p);

}  // namespace internal

// The statements of one row model over its table.
template <typename Row>
class Table {
 public:
  Table(std::string_view name, std::vector<Column<Row>> columns)
      : name_(name), columns_(std::move(columns)) {
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) select_ += ", ";
      select_ += internal::SelectExpr(columns_[i].name, columns_[i].kind);
    }
  }

  std::string_view Name() const { return name_; }
  std::span<const Column<Row>> Columns() const { return columns_; }
  // Every column, times as Unix microseconds, for "SELECT <list> FROM ...".
  const std::string& SelectList() const { return select_; }
  // The select list of the named columns only.
  std::string SelectOf(std::initializer_list<std::string_view> names) const {
    std::string out;
    for (auto n : names) {
      const Column<Row>* c = Find(n);
      if (c == nullptr) continue;
      if (!out.empty()) out += ", ";
      out += internal::SelectExpr(c->name, c->kind);
    }
    return out;
  }

  // The select list of every column but the named ones.
  std::string SelectWithout(std::initializer_list<std::string_view> names) const {
    std::string out;
    for (const auto& c : columns_) {
      if (std::find(names.begin(), names.end(), c.name) != names.end()) continue;
      if (!out.empty()) out += ", ";
      out += internal::SelectExpr(c.name, c.kind);
    }
    return out;
  }

  const Column<Row>* Find(std::string_view name) const {
    for (const auto& c : columns_) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }

  // The rows of a select; columns the statement did not select keep their
  // zero values.
  Result<std::vector<Row>> Scan(const db::Rows& rows) const {
    std::vector<int> at(columns_.size());
    for (size_t c = 0; c < columns_.size(); ++c) at[c] = rows.Column(columns_[c].name);
    std::vector<Row> out(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < columns_.size(); ++c) {
        if (at[c] < 0) continue;
        if (auto s = columns_[c].scan(out[r], rows.At(r, at[c])); !s) {
          return Fail(Error::Wrap(s.error(), fmt::format("scan {}.{}", name_, columns_[c].name)));
        }
      }
    }
    return out;
  }

  // INSERT of `rows` in one statement: every column but `id`; times left zero
  // become the server's current time. RETURNING gives each row its id and
  // times back (see Returned).
  // `on_conflict` ("ON CONFLICT ... DO NOTHING") goes before RETURNING.
  Result<std::string> InsertStatement(std::span<const Row> rows, db::Params& params,
                                      std::string_view on_conflict = {}) const {
    std::string cols;
    for (const auto& c : columns_) {
      if (c.name == "id") continue;
      if (!cols.empty()) cols += ", ";
      cols += c.name;
    }
    std::string values;
    for (size_t r = 0; r < rows.size(); ++r) {
      values += r == 0 ? "(" : ", (";
      bool first = true;
      for (const auto& c : columns_) {
        if (c.name == "id") continue;
        auto p = c.bind(rows[r]);
        if (!p) return Fail(p.error());
        params.push_back(std::move(*p));
        if (!first) values += ", ";
        first = false;
        values += internal::InsertValue(c.name, c.kind, params.size());
      }
      values += ")";
    }
    return fmt::format("INSERT INTO {} ({}) VALUES {} {} RETURNING {}", name_, cols, values,
                       on_conflict, SelectOf({"id", "created_at", "updated_at"}));
  }

  // Copies the id and times a RETURNING answered into `rows`, in order.
  void Returned(const db::Rows& answer, std::span<Row> rows) const {
    auto back = Scan(answer);
    if (!back) return;
    for (size_t i = 0; i < rows.size() && i < back->size(); ++i) {
      rows[i].Id = (*back)[i].Id;
      rows[i].CreatedAt = (*back)[i].CreatedAt;
      rows[i].UpdatedAt = (*back)[i].UpdatedAt;
    }
  }

  // Inserts `rows` in one statement on `ex` and gives them their ids.
  Status Insert(db::Executor& ex, std::span<Row> rows) const {
    if (rows.empty()) return Ok();
    db::Params params;
    auto sql = InsertStatement(std::span<const Row>(rows.data(), rows.size()), params);
    if (!sql) return Fail(sql.error());
    auto answer = ex.Query(*sql, params);
    if (!answer) return Fail(answer.error());
    Returned(*answer, rows);
    return Ok();
  }

  // "COPY <table> (<every column but `skip`>) FROM STDIN", for the lines
  // CopyLine writes with the same `skip` (the columns left out take their
  // defaults); `into` names another table of the same columns (a temporary
  // one).
  std::string CopyStatement(std::string_view into = {},
                            std::initializer_list<std::string_view> skip = {}) const {
    std::string cols;
    for (const auto& c : columns_) {
      if (Contains(skip, c.name)) continue;
      if (!cols.empty()) cols += ", ";
      cols += c.name;
    }
    return fmt::format("COPY {} ({}) FROM STDIN", into.empty() ? name_ : into, cols);
  }

  // Appends `row` as one line of COPY text input, every column but `skip` as
  // bound.
  Status CopyLine(const Row& row, std::string& out,
                  std::initializer_list<std::string_view> skip = {}) const {
    bool first = true;
    for (const auto& c : columns_) {
      if (Contains(skip, c.name)) continue;
      auto p = c.bind(row);
      if (!p) return Fail(p.error());
      if (!first) out += '\t';
      first = false;
      internal::AppendCopyField(out, *p);
    }
    out += '\n';
    return Ok();
  }

  // The SET list of a record update: every column of `row` that is not empty
  // (the header and the `skip` columns aside), then "updated_at = now()".
  Result<std::string> RecordSet(const Row& row, db::Params& params,
                                std::initializer_list<std::string_view> skip = {}) const {
    std::string out;
    for (const auto& c : columns_) {
      if (IsHeader(c.name) || Contains(skip, c.name) || c.empty(row)) continue;
      if (auto s = AppendSet(out, c, row, params); !s) return Fail(s.error());
    }
    if (!out.empty()) out += ", ";
    out += "updated_at = now()";
    return out;
  }

  // The SET list that writes exactly the named columns, zero values included.
  Result<std::string> ColumnSet(const Row& row, std::initializer_list<std::string_view> names,
                                db::Params& params) const {
    return ColumnSet(row, std::span<const std::string_view>(names.begin(), names.size()), params);
  }
  Result<std::string> ColumnSet(const Row& row, std::span<const std::string_view> names,
                                db::Params& params) const {
    std::string out;
    for (auto n : names) {
      const Column<Row>* c = Find(n);
      if (c == nullptr) return Failf("no column {} in {}", n, name_);
      if (auto s = AppendSet(out, *c, row, params); !s) return Fail(s.error());
    }
    return out;
  }

 private:
  static bool IsHeader(std::string_view n) {
    return n == "id" || n == "created_at" || n == "updated_at" || n == "deleted_at";
  }
  static bool Contains(std::initializer_list<std::string_view> l, std::string_view n) {
    for (auto x : l) {
      if (x == n) return true;
    }
    return false;
  }
  static Status AppendSet(std::string& out, const Column<Row>& c, const Row& row,
                          db::Params& params) {
    auto p = c.bind(row);
    if (!p) return Fail(p.error());
    params.push_back(std::move(*p));
    if (!out.empty()) out += ", ";
    out += fmt::format("{} = {}", c.name, internal::InsertValue(c.name, c.kind, params.size()));
    return Ok();
  }

  std::string_view name_;
  std::vector<Column<Row>> columns_;
  std::string select_;
};

// The first row of a look-up, or nothing.
template <typename Row>
Result<std::optional<Row>> First(const Table<Row>& t, const Result<db::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Row>();
  auto all = t.Scan(*rows);
  if (!all) return Fail(all.error());
  return std::optional<Row>(std::move(all->front()));
}

// The array parameter of an id list ("{a,b}" as a text[] literal), bound as
// one value so a list of any length is one placeholder: "= ANY($n::text[])".
db::Param TextArray(std::span<const std::string> items);
db::Param IntArray(std::span<const int64_t> items);

}  // namespace tavix::po
