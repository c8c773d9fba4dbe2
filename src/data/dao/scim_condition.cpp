/*
 * Builds condition trees and turns them into SQL text plus a list of bound values. The factories
 * flatten nested AND and OR nodes as the tree is built, and rendering then walks it depth first,
 * appending to the shared parameter list as it meets each value. Placeholder numbers come from
 * that list's length, so text and list belong together and must be used as a pair. The first
 * failing part ends the walk with its error.
 */
#include "data/dao/scim_condition.h"

#include <fmt/format.h>

#include <algorithm>

#include "data/db/cipher_text.h"

namespace tavix::dao {
namespace {

// Bounds the recursion of Render. The root counts as 0, so a node at depth 64 still renders and
// one at 65 fails.
constexpr size_t kMaxDepth = 64;

bool Has(const std::vector<std::string>& list, const std::string& c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

// The number is the list's size after the push: with two values already bound by the caller, the
// next is $3. Inserting or removing earlier values afterwards would break the numbering.
std::string Bind(db::Params& params, db::Param p) {
  params.push_back(std::move(p));
  return fmt::format("${}", params.size());
}

const char* CompareOp(ScimOp op) {
  switch (op) {
    case ScimOp::kNe:
      return "<>";
    case ScimOp::kGt:
      return ">";
    case ScimOp::kGe:
      return ">=";
    case ScimOp::kLt:
      return "<";
    case ScimOp::kLe:
      return "<=";
    default:
      return "=";
  }
}

Result<std::string> Render(const ScimCondition& c, const ScimColumns& cols, db::Params& params,
                           size_t depth) {
  if (depth > kMaxDepth) return Fail("filter nested too deeply");
  switch (c.kind) {
    case ScimCondition::Kind::kAnd:
    case ScimCondition::Kind::kOr: {
      // Joining an empty list gives a node without parts; it fails here instead of rendering as
      // "()".
      if (c.parts.size() < 2) return Fail("a logical condition needs two parts");
      std::string out = "(";
      for (size_t i = 0; i < c.parts.size(); ++i) {
        auto part = Render(c.parts[i], cols, params, depth + 1);
        if (!part) return part;
        if (i > 0) out += c.kind == ScimCondition::Kind::kAnd ? " AND " : " OR ";
        out += *part;
      }
      out += ")";
      return out;
    }
    case ScimCondition::Kind::kNot: {
      if (c.parts.size() != 1) return Fail("a negation needs one part");
      auto a = Render(c.parts[0], cols, params, depth + 1);
      if (!a) return a;
      // Plain comparisons are false for an empty text, so their negation holds for rows where the
      // value is absent.
      return fmt::format("NOT ({})", *a);
    }
    case ScimCondition::Kind::kCompare:
      break;
  }
  bool encrypted = Has(cols.encrypted, c.column);
  // A column name is written into the SQL as text, since a placeholder can stand only for a value;
  // it must therefore be one of the listed columns before any format below uses it.
  if (!encrypted && !Has(cols.plain, c.column)) {
    return Failf("invalid query field: {}", c.column);
  }
  const std::string& col = c.column;
  if (c.op == ScimOp::kPr) {
    if (encrypted) return fmt::format("({0} IS NOT NULL AND octet_length({0}) > 0)", col);
    return fmt::format("({0} IS NOT NULL AND {0} <> '')", col);
  }
  if (encrypted) {
    // The stored form of an encrypted text orders nothing and holds no part
    // of the text: only equality can be compared on it.
    if (c.op != ScimOp::kEq && c.op != ScimOp::kNe) {
      return Failf("the encrypted column {} answers equality and presence only", col);
    }
    // Equality on ciphertext needs the same text to encrypt to the same bytes each time.
    auto v = db::CipherText{c.value}.Value();
    if (!v) return Fail(v.error());
    return fmt::format("{} {} {}", col, CompareOp(c.op), Bind(params, std::move(*v)));
  }
  // An empty text is an absent value, which neither holds nor orders
  // against anything.
  auto present = [&](std::string test) { return fmt::format("({} <> '' AND {})", col, test); };
  switch (c.op) {
    case ScimOp::kCo:
      // The value is escaped before the outer wildcards are added: "a_b" binds as "%a\_b%", where
      // only the outer signs match freely.
      return present(fmt::format("{} LIKE {} ESCAPE '\\'", col,
                                 Bind(params, "%" + EscapeLike(c.value) + "%")));
    case ScimOp::kSw:
      return present(
          fmt::format("{} LIKE {} ESCAPE '\\'", col, Bind(params, EscapeLike(c.value) + "%")));
    case ScimOp::kEw:
      return present(
          fmt::format("{} LIKE {} ESCAPE '\\'", col, Bind(params, "%" + EscapeLike(c.value))));
    case ScimOp::kGt:
    case ScimOp::kGe:
    case ScimOp::kLt:
    case ScimOp::kLe:
      // Texts order by their characters, not by the database's locale.
      return present(
          fmt::format("{} COLLATE \"C\" {} {}", col, CompareOp(c.op), Bind(params, c.value)));
    case ScimOp::kNe:
      // Not equal: what an equality does not hold for, the absent value too.
      return fmt::format("({0} = '' OR {0} {1} {2})", col, CompareOp(c.op), Bind(params, c.value));
    default:
      // Equality with an empty value matches no row, as the presence test excludes the only
      // candidates; "not equal" to it matches both empty and filled texts.
      return present(fmt::format("{} {} {}", col, CompareOp(c.op), Bind(params, c.value)));
  }
}

}  // namespace

ScimCondition ScimCondition::Compare(std::string column, ScimOp op, std::string value) {
  ScimCondition c;
  c.column = std::move(column);
  c.op = op;
  c.value = std::move(value);
  return c;
}

namespace {

// A logical node of `kind` over `parts`, each moved in; parts of the same
// kind are spliced into it.
ScimCondition Join(ScimCondition::Kind kind, std::vector<ScimCondition> parts) {
  ScimCondition c;
  c.kind = kind;
  c.parts.reserve(parts.size());
  for (auto& p : parts) {
    if (p.kind == kind) {
      // One level of splicing is enough for trees made by the factories, whose parts are already
      // flat: (a OR b) joined with c gives a, b, c.
      for (auto& inner : p.parts) c.parts.push_back(std::move(inner));
    } else {
      c.parts.push_back(std::move(p));
    }
  }
  // A lone part stands for itself, which keeps a one-element list from failing the two-part check
  // in Render.
  if (c.parts.size() == 1) return std::move(c.parts.front());
  return c;
}

// Filled by push_back because an initializer list would copy both subtrees.
std::vector<ScimCondition> Pair(ScimCondition a, ScimCondition b) {
  std::vector<ScimCondition> parts;
  parts.reserve(2);
  parts.push_back(std::move(a));
  parts.push_back(std::move(b));
  return parts;
}

}  // namespace

ScimCondition ScimCondition::And(ScimCondition a, ScimCondition b) {
  return Join(Kind::kAnd, Pair(std::move(a), std::move(b)));
}

ScimCondition ScimCondition::Or(ScimCondition a, ScimCondition b) {
  return Join(Kind::kOr, Pair(std::move(a), std::move(b)));
}

ScimCondition ScimCondition::And(std::vector<ScimCondition> parts) {
  return Join(Kind::kAnd, std::move(parts));
}

ScimCondition ScimCondition::Or(std::vector<ScimCondition> parts) {
  return Join(Kind::kOr, std::move(parts));
}

ScimCondition ScimCondition::Not(ScimCondition a) {
  ScimCondition c;
  c.kind = Kind::kNot;
  c.parts.push_back(std::move(a));
  return c;
}

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The backslash is escaped too, or one in the text would consume the character after it: "5%\"
    // becomes "5\%\\". The patterns in Render name the same escape character.
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// After a failure, `params` may still hold values bound by parts rendered before the failing one.
Result<std::string> RenderScimCondition(const ScimCondition& c, const ScimColumns& columns,
                                        db::Params& params) {
  return Render(c, columns, params, 0);
}

}  // namespace tavix::dao
