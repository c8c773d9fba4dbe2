/*
 * Turns SCIM filter text into a tree of FilterNode and that tree into a condition over store
 * columns; PATCH paths go through the same reader. Reader holds one position in the text, which
 * its grammar methods move forward as they consume. ToCondition runs the steps in order: trim,
 * ParseFilter, CheckFields over the logical nodes, then Translate, which maps names to columns and
 * refuses operators an encrypted column cannot answer. Print renders a finished condition with
 * placeholders and a matching list of values.
 */
#include "idp/scim/filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "idp/scim/schema.h"
#include "idp/scim/text.h"

namespace tavix::scim {
namespace {

using Node = FilterNode;
using NodePtr = std::unique_ptr<FilterNode>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "$" may start a name, as in "$ref"; digits, "_" and "-" may only follow.
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '$'; }

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

bool IsName(std::string_view s) {
  if (s.empty() || !IsNameStart(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), IsNameChar);
}

// Lower case, because Attribute lowers the written operator before looking here. A new operator
// also needs an entry in OpOf and, unless Print returns early for it as for "pr", one in kWords.
constexpr std::array<std::string_view, 10> kOperators = {"eq", "ne", "co", "sw", "ew",
                                                         "gt", "ge", "lt", "le", "pr"};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Or calls And, And calls Unary, and Unary goes back to Or for a group or on to Attribute, so
// "and" binds tighter than "or": `a or b and c` becomes kOr[a, kAnd[b, c]]. The reader keeps only
// a view, so the text must outlive it, and its comparison count is never reset, so each text needs
// its own reader.
class Reader {
 public:
  Reader(std::string_view text, bool strict_values) : s_(text), strict_(strict_values) {}

  // `depth` is the nesting already used: 0 for a whole filter, 1 for a PATCH value filter, whose
  // bracket counts.
  Result<NodePtr> Filter(int depth) { return Or(depth); }

  // An attribute path token split into prefix, name and sub-attribute.
  Result<AttrPath> Path() {
    size_t start = pos_;
    // Path does not judge the character that stops it; the callers do so with Peek.
    while (pos_ < s_.size() && !IsSpace(s_[pos_]) && s_[pos_] != '(' && s_[pos_] != ')' &&
           s_[pos_] != '[' && s_[pos_] != ']' && s_[pos_] != '"') {
      ++pos_;
    }
    std::string_view tok = s_.substr(start, pos_ - start);
    if (tok.empty()) return Failf("expected an attribute path at position {}", start);
    AttrPath p;
    // The prefix is cut off at the last ":" before a "." is looked for, since a URN may hold dots
    // itself: "urn:ietf:params:scim:schemas:core:2.0:User:name.givenName" gives the URN up to
    // "User", the name "name" and the sub-attribute "givenName".
    if (auto colon = tok.rfind(':'); colon != std::string_view::npos) {
      if (colon == 0) return Failf("empty schema prefix at position {}", start);
      p.urn = std::string(tok.substr(0, colon));
      tok.remove_prefix(colon + 1);
    }
    auto dot = tok.find('.');
    if (dot != std::string_view::npos) {
      p.sub = std::string(tok.substr(dot + 1));
      tok = tok.substr(0, dot);
      if (p.sub.find('.') != std::string::npos) {
        return Failf("invalid attribute path at position {}: more than one sub-attribute", start);
      }
      // Catches a trailing dot too: "name." leaves an empty sub-attribute, which IsName refuses.
      if (!IsName(p.sub)) return Failf("invalid sub-attribute at position {}", start);
    }
    if (!IsName(tok)) return Failf("invalid attribute name at position {}", start);
    p.name = std::string(tok);
    return p;
  }

  void Blanks() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // The '\0' given at the end matches none of the characters the callers test for, so those tests
  // need no end check of their own.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  size_t pos() const { return pos_; }
  // Call only after Peek has matched a character: past the end, the unsigned subtraction in Word
  // would wrap around.
  void Skip() { ++pos_; }

 private:
  // True (and consumed) when the next word is `w` in any case, ended by a
  // blank, a parenthesis or the end.
  bool Word(std::string_view w) {
    // These blanks stay consumed even when the word does not match; the callers accept blanks at
    // that point anyway.
    Blanks();
    if (s_.size() - pos_ < w.size()) return false;
    if (LowerAscii(s_.substr(pos_, w.size())) != w) return false;
    size_t end = pos_ + w.size();
    // Without this test the attribute "notes" would be read as "not". A "(" may follow directly,
    // so "not(" needs no blank.
    if (end < s_.size() && !IsSpace(s_[end]) && s_[end] != '(') return false;
    pos_ = end;
    return true;
  }

  Result<NodePtr> Or(int depth) {
    auto left = And(depth);
    if (!left) return left;
    while (Word("or")) {
      auto right = And(depth);
      if (!right) return right;
      *left = Join(Node::Kind::kOr, std::move(*left), std::move(*right));
    }
    return left;
  }

  Result<NodePtr> And(int depth) {
    auto left = Unary(depth);
    if (!left) return left;
    while (Word("and")) {
      auto right = Unary(depth);
      if (!right) return right;
      *left = Join(Node::Kind::kAnd, std::move(*left), std::move(*right));
    }
    return left;
  }

  // `a` joined with `b`; a chain of one operator grows one node.
  static NodePtr Join(Node::Kind kind, NodePtr a, NodePtr b) {
    // For `a and b and c` the first call makes kAnd[a, b]; the second finds that kind already
    // there and appends c.
    if (a->kind != kind) {
      auto n = std::make_unique<Node>();
      n->kind = kind;
      n->children.push_back(std::move(a));
      a = std::move(n);
    }
    // A right side of the same kind is dissolved in order, so `a and (b and c)` also gives one
    // node with three children.
    if (b->kind == kind) {
      for (auto& c : b->children) a->children.push_back(std::move(c));
    } else {
      a->children.push_back(std::move(b));
    }
    return a;
  }

  Result<NodePtr> Unary(int depth) {
    // Groups and value filters recurse through here with a raised depth, so this bounds the stack,
    // also for the later walks over the tree. From depth 0, 31 nested groups are read and the 32nd
    // fails.
    if (depth >= kMaxFilterDepth) return Fail("filter nested too deeply");
    Blanks();
    if (Word("not")) {
      // "not" negates a group only: "not a eq b" is no filter.
      Blanks();
      if (Peek() != '(') return Failf("expected \"(\" after \"not\" at position {}", pos_);
      Skip();
      auto inner = Or(depth + 1);
      if (!inner) return inner;
      Blanks();
      if (Peek() != ')') return Failf("expected \")\" at position {}", pos_);
      Skip();
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::kNot;
      n->children.push_back(std::move(*inner));
      return n;
    }
    Blanks();
    if (Peek() == '(') {
      Skip();
      auto inner = Or(depth + 1);
      if (!inner) return inner;
      Blanks();
      if (Peek() != ')') return Failf("expected \")\" at position {}", pos_);
      Skip();
      // Parentheses leave no node of their own; the shape of the tree holds the grouping.
      return inner;
    }
    if (Peek() == '"') return Failf("unexpected value at position {}", pos_);
    if (AtEnd()) return Fail("unexpected end of filter");
    return Attribute(depth);
  }

  Result<NodePtr> Attribute(int depth) {
    // The depth does not grow along a chain, so this is what bounds its length. A value path
    // counts as well: `emails[type eq "work"]` uses two.
    if (++comparisons_ > kMaxFilterComparisons) {
      return Failf("more than {} comparisons", kMaxFilterComparisons);
    }
    auto path = Path();
    if (!path) return Fail(path.error());
    auto n = std::make_unique<Node>();
    n->path = std::move(*path);
    if (Peek() == '[') {
      if (!n->path.sub.empty()) return Failf("a value filter follows a sub-attribute at {}", pos_);
      Skip();
      auto inner = Or(depth + 1);
      if (!inner) return inner;
      Blanks();
      if (Peek() != ']') return Failf("expected \"]\" at position {}", pos_);
      Skip();
      n->kind = Node::Kind::kValuePath;
      n->children.push_back(std::move(*inner));
      return n;
    }
    if (!IsSpace(Peek())) return Failf("expected an operator at position {}", pos_);
    Blanks();
    // The word also ends at a closing bracket, so `(title pr)` yields "pr" and leaves the ")" to
    // Unary.
    size_t start = pos_;
    while (pos_ < s_.size() && !IsSpace(s_[pos_]) && s_[pos_] != ')' && s_[pos_] != ']') ++pos_;
    n->op = LowerAscii(s_.substr(start, pos_ - start));
    if (std::find(kOperators.begin(), kOperators.end(), n->op) == kOperators.end()) {
      return Failf("unknown operator at position {}", start);
    }
    if (n->op == "pr") return n;
    if (!IsSpace(Peek())) return Failf("expected a value at position {}", pos_);
    Blanks();
    auto v = Value();
    if (!v) return Fail(v.error());
    n->value = std::move(*v);
    return n;
  }

  Result<models::Any> Value() {
    size_t start = pos_;
    if (Peek() == '"') {
      // A backslash steps over two characters, so an escaped quote does not end the text. When
      // that step passes the end, the check after the loop reports unterminated text.
      ++pos_;
      while (pos_ < s_.size() && s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
      if (pos_ >= s_.size()) return Failf("unterminated text at position {}", start);
      ++pos_;
    } else {
      if (strict_) return Failf("expected a quoted value at position {}", start);
      while (pos_ < s_.size() && !IsSpace(s_[pos_]) && s_[pos_] != ')' && s_[pos_] != ']') ++pos_;
    }
    // The slice includes the quotes, so the JSON parser decodes the escapes and decides which
    // unquoted words are literals.
    auto v = models::Any::Parse(s_.substr(start, pos_ - start), models::NumberMode::kExact);
    if (!v || v->IsArray() || v->IsObject()) return Failf("invalid value at position {}", start);
    if (v->IsString() && v->AsString().find('\0') != std::string::npos) {
      return Failf("a value holds a NUL character at position {}", start);
    }
    return v;
  }

  std::string_view s_;
  // True for filters, false for PATCH paths, where a literal such as true or 5 may stand unquoted.
  bool strict_;
  size_t pos_ = 0;
  int comparisons_ = 0;
};

// Shared by the encryption test, the attribute map and the choice of values to normalize, so that
// all three mean the same column.
constexpr std::string_view kUserNameColumn = "username";

// The columns the store keeps encrypted. Their cipher is deterministic: the
// stored form tells equal texts apart and nothing else, so only equality and
// presence can be answered on them.
bool IsEncryptedColumn(std::string_view column) {
  return column == kUserNameColumn || column == "display_name";
}

bool AnsweredOnEncrypted(std::string_view op) { return op == "eq" || op == "ne" || op == "pr"; }

Error UnknownField(std::string_view name) {
  return Error(std::make_shared<UnknownFilterAttribute>(std::string(name)));
}

Status CheckLength(std::string_view text) {
  if (text.size() > kMaxFilterLength) return Failf("filter longer than {} bytes", kMaxFilterLength);
  return Ok();
}

// What a translation reads names with: the attribute map and the schemas
// whose attributes may be written with their URN in front.
struct Names {
  // Borrowed from the Parser, so a Names must not outlive the ToCondition call that makes it.
  const std::map<std::string, std::string>& attributes;
  const std::vector<std::string>& schemas;  // lower case

  bool OwnSchema(const std::string& urn) const {
    return std::find(schemas.begin(), schemas.end(), LowerAscii(urn)) != schemas.end();
  }
};

// Step one of the translation: every comparison reached through the logical
// nodes names a mapped attribute.
Status CheckFields(const Node& n, const Names& names) {
  switch (n.kind) {
    case Node::Kind::kAnd:
    case Node::Kind::kOr:
    case Node::Kind::kNot:
      for (const auto& c : n.children) {
        if (auto s = CheckFields(*c, names); !s) return s;
      }
      return Ok();
    case Node::Kind::kCompare:
      // Only the bare name is tested; Translate looks up the whole path, with its sub-attribute
      // and URN.
      if (!names.attributes.contains(LowerAscii(n.path.name))) {
        return Fail(UnknownField(n.path.name));
      }
      return Ok();
    // Names in brackets are relative to the attribute before them, so they can only be checked in
    // Translate, which knows the prefix.
    case Node::Kind::kValuePath:
      return Ok();
  }
  return Ok();
}

dao::ScimOp OpOf(const std::string& op) {
  static const std::map<std::string, dao::ScimOp> kOps = {
      {"eq", dao::ScimOp::kEq}, {"ne", dao::ScimOp::kNe}, {"co", dao::ScimOp::kCo},
      {"sw", dao::ScimOp::kSw}, {"ew", dao::ScimOp::kEw}, {"gt", dao::ScimOp::kGt},
      {"ge", dao::ScimOp::kGe}, {"lt", dao::ScimOp::kLt}, {"le", dao::ScimOp::kLe},
      {"pr", dao::ScimOp::kPr}};
  // at() throws on an unknown key; the parser lets through only the ten words of kOperators, and
  // each has an entry above.
  return kOps.at(op);
}

// Walks the tree and stops at the first failure. `prefix` is empty at the top and ends in "."
// inside a value path.
Result<dao::ScimCondition> Translate(const Node& n, const Names& names, const std::string& prefix) {
  switch (n.kind) {
    case Node::Kind::kAnd:
    case Node::Kind::kOr: {
      std::vector<dao::ScimCondition> parts;
      parts.reserve(n.children.size());
      for (const auto& child : n.children) {
        auto part = Translate(*child, names, prefix);
        if (!part) return part;
        parts.push_back(std::move(*part));
      }
      return n.kind == Node::Kind::kAnd ? dao::ScimCondition::And(std::move(parts))
                                        : dao::ScimCondition::Or(std::move(parts));
    }
    case Node::Kind::kNot: {
      auto a = Translate(*n.children[0], names, prefix);
      if (!a) return a;
      return dao::ScimCondition::Not(std::move(*a));
    }
    case Node::Kind::kValuePath:
      // For `emails[type eq "work"]` the inner comparison is looked up as "emails.type". The maps
      // of FilterAttributes hold no dotted key, so with them it ends as an unknown attribute.
      return Translate(*n.children[0], names, prefix + n.path.name + ".");
    case Node::Kind::kCompare: {
      // The path without the URN of the resource's own schema is the same
      // attribute; any other URN names an attribute the tables do not keep.
      std::string path = prefix + n.path.name;
      if (!n.path.sub.empty()) path += "." + n.path.sub;
      std::string written = path;
      if (!n.path.urn.empty()) {
        // Cutting the prefix off `path` puts the URN directly before the name: with prefix
        // "emails." and path "emails.type" the result is "emails.", the URN, ":" and "type".
        written = prefix + n.path.urn + ":" + path.substr(prefix.size());
        // A foreign URN stays in the lookup key, so its "userName" is not taken for the mapped
        // one.
        if (!names.OwnSchema(n.path.urn)) path = written;
      }
      auto it = names.attributes.find(LowerAscii(path));
      if (it == names.attributes.end()) return Fail(UnknownField(written));
      if (IsEncryptedColumn(it->second) && !AnsweredOnEncrypted(n.op)) {
        return Fail(Error(std::make_shared<UnsupportedFilterOperator>(n.op, written)));
      }
      // Has to come before the text check, which would refuse the null value of "pr".
      if (n.op == "pr") return dao::ScimCondition::Compare(it->second, dao::ScimOp::kPr);
      if (!n.value.IsString()) return Fail("a compare value must be a text");
      // User names are case-insensitive and stored in one form; the column is
      // encrypted, so the value must be put in that form before it is bound.
      std::string value = it->second == kUserNameColumn ? NormalizeUserName(n.value.AsString())
                                                        : n.value.AsString();
      return dao::ScimCondition::Compare(it->second, OpOf(n.op), std::move(value));
    }
  }
  return Fail("unsupported filter node");
}

// Each and/or group prints its own parentheses whatever its parent is, so the text never leans on
// SQL precedence. Placeholders and values are added in the same left-to-right walk, so the n-th
// "?" belongs to the n-th value.
void Print(const dao::ScimCondition& c, PrintedCondition& out) {
  using K = dao::ScimCondition::Kind;
  switch (c.kind) {
    case K::kAnd:
    case K::kOr:
      out.text += "(";
      for (size_t i = 0; i < c.parts.size(); ++i) {
        if (i > 0) out.text += c.kind == K::kAnd ? " AND " : " OR ";
        Print(c.parts[i], out);
      }
      out.text += ")";
      return;
    case K::kNot:
      out.text += "NOT (";
      Print(c.parts[0], out);
      out.text += ")";
      return;
    case K::kCompare:
      break;
  }
  static const std::map<dao::ScimOp, std::string_view> kWords = {
      {dao::ScimOp::kEq, "="},    {dao::ScimOp::kNe, "!="},   {dao::ScimOp::kCo, "LIKE"},
      {dao::ScimOp::kSw, "LIKE"}, {dao::ScimOp::kEw, "LIKE"}, {dao::ScimOp::kGt, ">"},
      {dao::ScimOp::kGe, ">="},   {dao::ScimOp::kLt, "<"},    {dao::ScimOp::kLe, "<="}};
  // kWords has no entry for kPr and at() would throw; with no "?" printed, no value may be added
  // either.
  if (c.op == dao::ScimOp::kPr) {
    out.text += c.column + " IS NOT NULL";
    return;
  }
  out.text += fmt::format("{} {} ?", c.column, kWords.at(c.op));
  bool plain = !IsEncryptedColumn(c.column);
  std::string v = c.value;
  // In a plain column "ab" becomes "%ab%" for co, "ab%" for sw and "%ab" for ew.
  if (plain && (c.op == dao::ScimOp::kCo || c.op == dao::ScimOp::kEw)) v = "%" + v;
  if (plain && (c.op == dao::ScimOp::kCo || c.op == dao::ScimOp::kSw)) v += "%";
  out.values.push_back({std::move(v), !plain});
}

}  // namespace

Result<std::unique_ptr<FilterNode>> ParseFilter(std::string_view text) {
  if (auto s = CheckLength(text); !s) return Fail(s.error());
  Reader r(text, true);
  auto n = r.Filter(0);
  if (!n) return n;
  r.Blanks();
  // The grammar simply stops where no "and" or "or" follows, so leftovers such as a stray ")" must
  // be refused here or the rest of the filter would be dropped silently.
  if (!r.AtEnd()) return Failf("unexpected text at position {}", r.pos());
  return n;
}

Result<PatchPath> ParsePatchPath(std::string_view text) {
  if (auto s = CheckLength(text); !s) return Fail(s.error());
  Reader r(Trim(text), false);
  PatchPath p;
  auto attr = r.Path();
  if (!attr) return Fail(attr.error());
  p.attr = std::move(*attr);
  // `members[value eq "2"].display` gives the attribute "members", the filter in brackets and the
  // value_sub "display".
  if (r.Peek() == '[') {
    if (!p.attr.sub.empty()) return Fail("a value filter follows a sub-attribute");
    r.Skip();
    auto f = r.Filter(1);
    if (!f) return Fail(f.error());
    p.filter = std::move(*f);
    r.Blanks();
    if (r.Peek() != ']') return Failf("expected \"]\" at position {}", r.pos());
    r.Skip();
    // Blanks are not skipped after "]", so a blank before the "." fails at the final end check.
    if (r.Peek() == '.') {
      r.Skip();
      auto sub = r.Path();
      if (!sub) return Fail(sub.error());
      // Path would accept a URN or a second dotted part here, but value_sub holds one plain name.
      if (!sub->urn.empty() || !sub->sub.empty()) return Fail("invalid sub-attribute after \"]\"");
      p.value_sub = std::move(sub->name);
    }
  }
  if (!r.AtEnd()) return Failf("unexpected text at position {}", r.pos());
  return p;
}

Result<std::optional<dao::ScimCondition>> Parser::ToCondition(std::string_view filter) {
  filter = Trim(filter);
  // A blank filter succeeds with no condition, which callers must tell apart from a failure.
  if (filter.empty()) return std::optional<dao::ScimCondition>();
  auto tree = ParseFilter(filter);
  if (!tree) return Fail(tree.error());
  const Names names{attributes_, schemas_};
  // Runs over the whole tree first, so in `userName co "a" and foo eq "b"` the unknown "foo" is
  // reported, not the operator on userName.
  if (auto s = CheckFields(**tree, names); !s) return Fail(s.error());
  auto c = Translate(**tree, names, "");
  if (!c) return Fail(c.error());
  return std::optional<dao::ScimCondition>(std::move(*c));
}

// The keys are lower case because both lookups lower the written path first.
std::map<std::string, std::string> FilterAttributes(FilterTable table) {
  std::map<std::string, std::string> m = {{"id", "unique_id"}, {"externalid", "external_id"}};
  // Testing for the other table lets kAny pass both conditions and get both names.
  if (table != FilterTable::kGroups) m.emplace("username", std::string(kUserNameColumn));
  if (table != FilterTable::kUsers) m.emplace("displayname", "display_name");
  return m;
}

std::vector<std::string> FilterSchemas(FilterTable table) {
  std::vector<std::string> out;
  if (table != FilterTable::kGroups) out.push_back(LowerAscii(kCoreUserSchemaId));
  if (table != FilterTable::kUsers) out.push_back(LowerAscii(kCoreGroupSchemaId));
  return out;
}

Result<std::optional<dao::ScimCondition>> BuildFilterParams(
    const std::optional<std::string>& filter, FilterTable table) {
  if (!filter) return std::optional<dao::ScimCondition>();
  Parser p(FilterAttributes(table), FilterSchemas(table));
  return p.ToCondition(*filter);
}

UnsupportedFilterOperator::UnsupportedFilterOperator(std::string op, std::string name)
    : op_(std::move(op)), name_(std::move(name)) {}

std::string UnsupportedFilterOperator::Text() const {
  return fmt::format("operator {} cannot be answered on {}", op_, name_);
}

// Hands out a copy, so the answer does not depend on the lifetime of `err`.
std::optional<UnsupportedFilterOperator> UnsupportedFilterOperatorOf(const Error& err) {
  if (auto node = err.Find<UnsupportedFilterOperator>()) return *node;
  return std::nullopt;
}

std::optional<std::string> UnknownFilterAttributeOf(const Error& err) {
  if (auto node = err.Find<UnknownFilterAttribute>()) return node->name();
  return std::nullopt;
}

PrintedCondition ToString(const dao::ScimCondition& condition) {
  PrintedCondition out;
  Print(condition, out);
  return out;
}

}  // namespace tavix::scim
