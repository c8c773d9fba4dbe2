// The condition of a SCIM list request as a small tree of comparisons over
// the fixed columns of the SCIM tables, joined by AND, OR and NOT. The store
// renders it with every value bound ($n): encrypted columns compare with the
// encryption of the value, LIKE patterns have their wildcards escaped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data/db/orm_db.h"
#include "lib/errors/error.h"

namespace tavix::dao {

enum class ScimOp { kEq, kNe, kCo, kSw, kEw, kGt, kGe, kLt, kLe, kPr };

struct ScimCondition {
  enum class Kind { kCompare, kAnd, kOr, kNot };

  Kind kind = Kind::kCompare;
  std::string column;  // kCompare: "unique_id", "username", "external_id" or "display_name"
  ScimOp op = ScimOp::kEq;
  std::string value;                 // kCompare (not kPr)
  std::vector<ScimCondition> parts;  // kAnd, kOr: two or more; kNot: one

  // The parts are moved in, never copied. A part of the same kind as the
  // node being built gives its parts instead, so a chain "a OR b OR c" is one
  // node of three parts and the depth of the tree is its real nesting.
  static ScimCondition Compare(std::string column, ScimOp op, std::string value = {});
  static ScimCondition And(ScimCondition a, ScimCondition b);
  static ScimCondition Or(ScimCondition a, ScimCondition b);
  static ScimCondition And(std::vector<ScimCondition> parts);
  static ScimCondition Or(std::vector<ScimCondition> parts);
  static ScimCondition Not(ScimCondition a);
};

// `text` with the LIKE wildcards and the escape character escaped by "\".
std::string EscapeLike(std::string_view text);

// How the columns of one table are compared.
struct ScimColumns {
  std::vector<std::string> plain;      // text columns
  std::vector<std::string> encrypted;  // bytea columns holding CipherText
};

// The SQL of `c` over a table with `columns`, binding its values into
// `params`. A column outside the table's map fails with "invalid query
// field: <column>"; an encrypted column answers eq, ne and pr only (its
// stored form can be neither searched in part nor ordered), any other
// comparison of it fails. gt, ge, lt and le order plain texts by their
// characters; co, sw, ew, gt, ge, lt and le never match an empty plain text,
// which is an absent value.
Result<std::string> RenderScimCondition(const ScimCondition& c, const ScimColumns& columns,
                                        db::Params& params);

}  // namespace tavix::dao
