// The SCIM filter language and PATCH paths: one recursive-descent parser for
// both, and the translation of a filter into the store's condition tree over
// the fixed columns of the SCIM tables. No text of a filter reaches SQL: names
// map to fixed columns, operators to fixed words, values are bound.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/apitypes/any.h"
#include "data/dao/scim_condition.h"
#include "lib/errors/error.h"

namespace tavix::scim {

// Longest filter or path read, and deepest nesting of parentheses, brackets
// and "not".
inline constexpr size_t kMaxFilterLength = 4096;
inline constexpr int kMaxFilterDepth = 32;
// Most comparisons in one filter or path.
inline constexpr int kMaxFilterComparisons = 200;

// An attribute path: optional URN prefix, name, optional sub-attribute.
struct AttrPath {
  std::string urn;  // everything before the last ":", without it
  std::string name;
  std::string sub;
};

struct FilterNode {
  enum class Kind { kCompare, kAnd, kOr, kNot, kValuePath };
  Kind kind = Kind::kCompare;
  AttrPath path;      // kCompare; kValuePath: the attribute (name only)
  std::string op;     // kCompare: lower case ("eq" .. "pr")
  models::Any value;  // kCompare: the compare value (null for "pr")
  // kAnd/kOr: two or more (a chain of one operator is one node); kNot and
  // kValuePath: one.
  std::vector<std::unique_ptr<FilterNode>> children;
};

// Parses a filter. Compare values must be quoted texts; a text holding a NUL
// character is refused, since the store could not compare it.
Result<std::unique_ptr<FilterNode>> ParseFilter(std::string_view text);

// A PATCH path: name, sub-attribute, value filter, sub-attribute after it.
struct PatchPath {
  AttrPath attr;
  std::unique_ptr<FilterNode> filter;  // may be null
  std::string value_sub;               // after "]."
};

// Parses a PATCH path; value filters may compare with any JSON literal.
Result<PatchPath> ParsePatchPath(std::string_view text);

// Translates filters with a fixed map of lower-case attribute names to
// columns. An attribute may be written with the URN of one of `schemas`
// (lower case) in front: it is the same attribute. The encrypted columns
// (username, display_name) answer eq, ne and pr only; any other operator on
// them fails with UnsupportedFilterOperator. One translator serves one filter.
class Parser {
 public:
  explicit Parser(std::map<std::string, std::string> attributes,
                  std::vector<std::string> schemas = {})
      : attributes_(std::move(attributes)), schemas_(std::move(schemas)) {}
  // The condition of `filter`; nothing for an empty (or blank) filter.
  Result<std::optional<dao::ScimCondition>> ToCondition(std::string_view filter);

 private:
  std::map<std::string, std::string> attributes_;
  std::vector<std::string> schemas_;
};

// Which table a filter is translated for: each maps id and externalId, the
// users' table userName, the groups' table displayName; kAny maps all four.
enum class FilterTable { kAny, kUsers, kGroups };
std::map<std::string, std::string> FilterAttributes(FilterTable table);
// The core schemas whose URN may qualify the table's attributes, lower case.
std::vector<std::string> FilterSchemas(FilterTable table);

// The handlers' entry: the condition of `filter` over the table's attributes.
// A userName value is compared as the rows hold it (NormalizeUserName).
Result<std::optional<dao::ScimCondition>> BuildFilterParams(
    const std::optional<std::string>& filter, FilterTable table = FilterTable::kAny);

// The failure of a comparison the store cannot answer: an operator other than
// eq, ne and pr on an attribute kept encrypted.
class UnsupportedFilterOperator final : public ErrorNode {
 public:
  UnsupportedFilterOperator(std::string op, std::string name);
  std::string Text() const override;
  const std::string& op() const { return op_; }      // lower case
  const std::string& name() const { return name_; }  // as the filter wrote it

 private:
  std::string op_;
  std::string name_;
};
// The UnsupportedFilterOperator along the chain of `err`.
std::optional<UnsupportedFilterOperator> UnsupportedFilterOperatorOf(const Error& err);

// The failure of a filter that names an attribute the table's map lacks.
class UnknownFilterAttribute final : public ErrorNode {
 public:
  explicit UnknownFilterAttribute(std::string name) : name_(std::move(name)) {}
  std::string Text() const override { return "invalid query field: " + name_; }
  // The attribute path as the filter wrote it.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};
// The attribute of an UnknownFilterAttribute along the chain of `err`.
std::optional<std::string> UnknownFilterAttributeOf(const Error& err);

// A bound value of a printed condition.
struct BoundValue {
  std::string text;
  bool encrypted = false;  // bound as CipherText
  bool operator==(const BoundValue&) const = default;
};

struct PrintedCondition {
  std::string text;  // with "?" placeholders
  std::vector<BoundValue> values;
};

// The text form of a condition for logs and tests: "(username = ? AND NOT
// (external_id = ?))" with the values as they are bound. Plain columns get
// "%" added for co, sw, ew; the encrypted ones are bound unchanged.
PrintedCondition ToString(const dao::ScimCondition& condition);

}  // namespace tavix::scim
