#include "idp/scim/patch.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "idp/scim/filter.h"
#include "idp/scim/text.h"
#include "lib/strings/ascii.h"

namespace tavix::scim {
namespace {

using models::Any;
using Fault = std::optional<ErrorResponse>;

enum class Kind { kAdd, kReplace, kRemove };

constexpr std::string_view kNoPath = "invalid parameter: path is not present";

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return strings::AsciiEqualFold(a, b);
}

ErrorResponse Typed(std::string type, std::string detail) {
  return {std::move(type), std::move(detail), 400};
}
ErrorResponse NoAttribute(std::string_view path) {
  return Typed("invalidPath", fmt::format("the resource keeps no attribute {:?}", path));
}
ErrorResponse NotMutable(std::string_view path) {
  return Typed("mutability", fmt::format("{:?} cannot be changed", path));
}
ErrorResponse WrongValue(std::string_view path) {
  return Typed("invalidValue", fmt::format("the value does not fit {:?}", path));
}
ErrorResponse NoTarget(std::string_view path) {
  return Typed("noTarget", fmt::format("{:?} selects no value", path));
}

// Attribute names match in any case: the entry of `name` as written, else
// the first whose name differs from it only in case.
template <typename Obj>
auto FindKey(Obj& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it != obj.end()) return it;
  return std::find_if(obj.begin(), obj.end(),
                      [&](const auto& kv) { return EqualsIgnoreCase(kv.first, name); });
}

// Sets `name` in `obj`, under the spelling already held when there is one.
void SetKey(Any::Object& obj, std::string_view name, Any value) {
  auto it = FindKey(obj, name);
  if (it != obj.end()) {
    it->second = std::move(value);
  } else {
    obj.emplace(std::string(name), std::move(value));
  }
}

// The entry `name` of an object value; null when there is none.
const Any& Member(const Any& obj, std::string_view name) {
  static const Any kNull;
  if (!obj.IsObject()) return kNull;
  auto it = FindKey(obj.AsObject(), name);
  return it == obj.AsObject().end() ? kNull : it->second;
}

// True when `path` names the core attribute `name` itself (any case, with or
// without the core schema's URN), with no sub-attribute or filter.
bool IsCoreAttribute(std::string_view path, std::string_view name) {
  if (path.size() < name.size()) return false;
  if (EqualsIgnoreCase(path, name)) return true;
  auto parsed = ParsePatchPath(path);
  if (!parsed || parsed->filter || !parsed->attr.sub.empty()) return false;
  if (!EqualsIgnoreCase(parsed->attr.name, name)) return false;
  const std::string& urn = parsed->attr.urn;
  return EqualsIgnoreCase(urn, kCoreUserSchemaId) || EqualsIgnoreCase(urn, kCoreGroupSchemaId);
}

// "active" as the boolean a client meant: the texts true and false in any
// letter case, a number (true unless 0). Any other text is refused.
Fault CoerceActive(Any& value, std::string_view path) {
  if (value.IsString()) {
    if (EqualsIgnoreCase(value.AsString(), "true")) {
      value = Any(true);
    } else if (EqualsIgnoreCase(value.AsString(), "false")) {
      value = Any(false);
    } else {
      return WrongValue(path);
    }
  } else if (value.IsNumber()) {
    auto d = value.ToDouble();
    value = Any(!(d && *d == 0));
  }
  return std::nullopt;
}

Fault CoerceActive(Operation& op) {
  if (LowerAscii(op.Op) == "remove") return std::nullopt;
  if (!op.Path.empty()) {
    if (!IsCoreAttribute(op.Path, "active")) return std::nullopt;
    return CoerceActive(op.Value, op.Path);
  }
  if (!op.Value.IsObject()) return std::nullopt;
  auto it = FindKey(op.Value.AsObject(), "active");
  if (it == op.Value.AsObject().end()) return std::nullopt;
  return CoerceActive(it->second, it->first);
}

// Each key of `from` set into `into`.
void Merge(Any::Object& into, const Any::Object& from) {
  for (const auto& [k, v] : from) SetKey(into, k, v);
}

// Values of one JSON type and value; numbers compare by value, so 1, 1.0
// and 1e0 are one number.
bool SameValue(const Any& a, const Any& b) {
  if (a.IsNumber() && b.IsNumber()) {
    if (a.NumberText() == b.NumberText()) return true;
    auto x = a.ToInt64(), y = b.ToInt64();
    if (x && y) return *x == *y;
    auto dx = a.ToDouble(), dy = b.ToDouble();
    return dx && dy && *dx == *dy;
  }
  return a == b;
}

bool SameText(const Any& a, const Any& b) {
  if (a.IsString() && b.IsString()) return EqualsIgnoreCase(a.AsString(), b.AsString());
  return SameValue(a, b);
}

// The elements of a list are one value when their "value" members are equal
// (texts in any case) and their "type" members are too, when both have one.
bool SameElement(const Any& a, const Any& b) {
  const Any& va = Member(a, "value");
  if (va.IsNull() || !SameText(va, Member(b, "value"))) return false;
  const Any& ta = Member(a, "type");
  const Any& tb = Member(b, "type");
  return ta.IsNull() || tb.IsNull() || SameText(ta, tb);
}

// At most one element of a list is primary: the one just set.
void KeepOnePrimary(Any::Array& list, size_t chosen) {
  const Any& flag = Member(list[chosen], "primary");
  if (!flag.IsBool() || !flag.AsBool()) return;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i == chosen || !list[i].IsObject()) continue;
    auto it = FindKey(list[i].AsObject(), "primary");
    if (it != list[i].AsObject().end() && it->second.IsBool() && it->second.AsBool()) {
      it->second = Any(false);
    }
  }
}

// Adds one value to a list: merged into an element that is the same value,
// else appended.
void AddElement(Any::Array& list, const Any& item) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].IsObject() || !item.IsObject() || !SameElement(list[i], item)) continue;
    Merge(list[i].AsObject(), item.AsObject());
    KeepOnePrimary(list, i);
    return;
  }
  list.push_back(item);
  KeepOnePrimary(list, list.size() - 1);
}

void AddElements(Any::Array& list, const Any& x) {
  if (x.IsArray()) {
    for (const auto& e : x.AsArray()) AddElement(list, e);
  } else {
    AddElement(list, x);
  }
}

// Whether a value filter holds for one element of a list.
bool Compare(const Any& have, const std::string& op, const Any& want, bool case_exact) {
  if (have.IsString() && want.IsString()) {
    std::string a = case_exact ? have.AsString() : LowerAscii(have.AsString());
    std::string b = case_exact ? want.AsString() : LowerAscii(want.AsString());
    if (op == "eq") return a == b;
    if (op == "ne") return a != b;
    if (op == "co") return a.find(b) != std::string::npos;
    if (op == "sw") return a.starts_with(b);
    if (op == "ew") return a.ends_with(b);
    if (op == "gt") return a > b;
    if (op == "ge") return a >= b;
    if (op == "lt") return a < b;
    if (op == "le") return a <= b;
    return false;
  }
  if (op == "eq") return SameValue(have, want);
  if (op == "ne") return !SameValue(have, want);
  if (have.IsNumber() && want.IsNumber()) {
    auto a = have.ToDouble(), b = want.ToDouble();
    if (!a || !b) return false;
    if (op == "gt") return *a > *b;
    if (op == "ge") return *a >= *b;
    if (op == "lt") return *a < *b;
    if (op == "le") return *a <= *b;
  }
  return false;
}

// An element without the compared member holds no comparison; "not" finds it.
bool Matches(const FilterNode& f, const Any& element, const SchemaAttribute* list_attr) {
  switch (f.kind) {
    case FilterNode::Kind::kAnd:
      return std::all_of(f.children.begin(), f.children.end(),
                         [&](const auto& c) { return Matches(*c, element, list_attr); });
    case FilterNode::Kind::kOr:
      return std::any_of(f.children.begin(), f.children.end(),
                         [&](const auto& c) { return Matches(*c, element, list_attr); });
    case FilterNode::Kind::kNot:
      return !Matches(*f.children.front(), element, list_attr);
    case FilterNode::Kind::kValuePath:
      return false;
    case FilterNode::Kind::kCompare:
      break;
  }
  const Any* have = &Member(element, f.path.name);
  const SchemaAttribute* a =
      list_attr ? FindAttribute(list_attr->sub_attributes, f.path.name) : nullptr;
  if (!f.path.sub.empty()) {
    have = &Member(*have, f.path.sub);
    a = a ? FindAttribute(a->sub_attributes, f.path.sub) : nullptr;
  }
  if (f.op == "pr") {
    return !have->IsNull() && !(have->IsString() && have->AsString().empty()) &&
           !(have->IsArray() && have->AsArray().empty());
  }
  if (have->IsNull()) return false;
  return Compare(*have, f.op, f.value, a != nullptr && a->case_exact);
}

// The filter of a path when it is one equality comparison: the form that
// names the element an add may create.
struct EqFilter {
  std::string attr;
  std::string sub;
  Any value;
};

std::optional<EqFilter> Effective(const FilterNode* f) {
  if (!f || f->kind != FilterNode::Kind::kCompare || f->op != "eq") return std::nullopt;
  return EqFilter{f->path.name, f->path.sub, f->value};
}

bool EntryEquals(const Any& element, const std::string& key, const Any& value) {
  if (!element.IsObject()) return false;
  auto it = FindKey(element.AsObject(), key);
  return it != element.AsObject().end() && SameValue(it->second, value);
}

// The schema's attributes a path names; all null without a schema.
struct Resolved {
  bool ignored = false;  // a password: taken, never kept
  const SchemaAttribute* attr = nullptr;
  const SchemaAttribute* sub = nullptr;    // after a "."
  const SchemaAttribute* value = nullptr;  // after the filter's "]."
};

bool IsFrame(std::string_view name) {
  return EqualsIgnoreCase(name, "id") || EqualsIgnoreCase(name, "meta") ||
         EqualsIgnoreCase(name, "schemas");
}

// A password is sent to the user's account, which the platform keeps: the
// resource takes it and keeps none.
bool IsPassword(std::string_view name) {
  return LowerAscii(name).find("password") != std::string::npos;
}

Fault Resolve(const Schema* schema, const PatchPath& p, std::string_view path, Resolved& out) {
  if (schema == nullptr) return std::nullopt;
  if (!p.attr.urn.empty() && !EqualsIgnoreCase(p.attr.urn, schema->id)) return NoAttribute(path);
  if (IsFrame(p.attr.name)) return NotMutable(path);
  out.attr = FindAttribute(schema->attributes, p.attr.name);
  if (out.attr == nullptr && IsPassword(p.attr.name)) {
    out.ignored = true;
    return std::nullopt;
  }
  if (out.attr == nullptr) return NoAttribute(path);
  if (out.attr->mutability == "readOnly" || out.attr->mutability == "immutable") {
    return NotMutable(path);
  }
  if (!p.attr.sub.empty()) {
    if (out.attr->multi_valued) return NoAttribute(path);
    out.sub = FindAttribute(out.attr->sub_attributes, p.attr.sub);
    if (out.sub == nullptr) return NoAttribute(path);
  }
  if (p.filter && !out.attr->multi_valued) return NoAttribute(path);
  if (!p.value_sub.empty()) {
    out.value = FindAttribute(out.attr->sub_attributes, p.value_sub);
    if (out.value == nullptr) return NoAttribute(path);
  }
  return std::nullopt;
}

// Whether `x` fits what the path names: one value of a single attribute, one
// value or a list of values of a list.
bool Fits(const Resolved& r, bool filtered, const Any& x) {
  if (r.value) return ValueFits(*r.value, x);
  if (r.sub) return ValueFits(*r.sub, x);
  if (!r.attr->multi_valued) return ValueFits(*r.attr, x);
  if (x.IsArray()) {
    return std::all_of(x.AsArray().begin(), x.AsArray().end(),
                       [&](const Any& e) { return ValueFits(*r.attr, e); });
  }
  return (x.IsObject() || !filtered) && ValueFits(*r.attr, x);
}

// Replaces the elements of `list` at `at` by `x`: by the items of `x`, once,
// in the place of the first, when `x` is a list.
void ReplaceAt(Any::Array& list, const std::vector<size_t>& at, const Any& x) {
  Any::Array out;
  out.reserve(list.size());
  size_t next = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (next >= at.size() || at[next] != i) {
      out.push_back(std::move(list[i]));
      continue;
    }
    if (!x.IsArray()) {
      out.push_back(x);
    } else if (next == 0) {
      for (const auto& item : x.AsArray()) out.push_back(item);
    }
    ++next;
  }
  list = std::move(out);
  for (size_t i = 0; i < list.size(); ++i) KeepOnePrimary(list, i);
}

// The text "value" of a member entry, when it has one.
const std::string* MemberValue(const Any& entry) {
  const Any& v = Member(entry, "value");
  return entry.IsObject() && v.IsString() ? &v.AsString() : nullptr;
}

Fault RemoveMembers(AttributeMap& map, const Any& value) {
  auto it = FindKey(map, "members");
  if (it == map.end() || !it->second.IsArray()) {
    return BadRequest("invalid resource: members attribute is not a list");
  }
  if (!value.IsArray()) return BadRequest("invalid operation: value should be a list of members");
  std::unordered_set<std::string_view> listed;
  bool any_object = false;
  for (const auto& e : value.AsArray()) {
    if (!e.IsObject()) continue;
    any_object = true;
    const std::string* v = MemberValue(e);
    if (!v) return BadRequest("invalid operation: each member must have a value field");
    listed.insert(*v);
  }
  if (!any_object) return std::nullopt;
  Any::Array kept;
  for (auto& m : it->second.AsArray()) {
    const std::string* v = MemberValue(m);
    if (!v || listed.contains(*v)) continue;
    kept.push_back(std::move(m));
  }
  it->second = Any(std::move(kept));
  return std::nullopt;
}

// A filtered path on a list: the selected elements, or their sub-attribute
// `v`, changed or taken out. Nothing selected: an add of an equality filter
// with a sub-attribute adds the element it describes; anything else fails.
Fault ApplyFiltered(Kind kind, Any::Array& list, const FilterNode& f, const std::string& v,
                    const Any& x, const Resolved& r, std::string_view path) {
  std::vector<size_t> at;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].IsObject() && Matches(f, list[i], r.attr)) at.push_back(i);
  }
  if (at.empty()) {
    auto eq = Effective(&f);
    if (kind != Kind::kAdd || v.empty() || !eq || !eq->sub.empty()) return NoTarget(path);
    Any::Object o{{v, x}};
    o[eq->attr] = eq->value;
    AddElement(list, Any(std::move(o)));
    return std::nullopt;
  }
  if (kind == Kind::kRemove) {
    if (!v.empty()) {
      for (size_t i : at) {
        auto& obj = list[i].AsObject();
        if (auto it = FindKey(obj, v); it != obj.end()) obj.erase(it);
      }
      return std::nullopt;
    }
    Any::Array kept;
    size_t next = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (next < at.size() && at[next] == i) {
        ++next;
        continue;
      }
      kept.push_back(std::move(list[i]));
    }
    list = std::move(kept);
    return std::nullopt;
  }
  if (!v.empty()) {
    for (size_t i : at) {
      SetKey(list[i].AsObject(), v, x);
      KeepOnePrimary(list, i);
    }
    return std::nullopt;
  }
  ReplaceAt(list, at, x);
  return std::nullopt;
}

// One operation on the target of `path`; a removal gives no value.
Fault ApplyPath(Kind kind, std::string_view path, AttributeMap& map, const Any& x,
                const Schema* schema) {
  auto parsed = ParsePatchPath(path);
  if (!parsed) return BadRequest(parsed.error().Text());
  Resolved r;
  if (auto fault = Resolve(schema, *parsed, path, r)) return fault;
  if (r.ignored) return std::nullopt;
  const bool filtered = parsed->filter != nullptr;
  if (r.attr) {
    if (kind != Kind::kRemove && !Fits(r, filtered, x)) return WrongValue(path);
    if (kind == Kind::kRemove && r.attr->required && !r.sub && !filtered) {
      return Typed("invalidValue", fmt::format("{:?} is required", path));
    }
  }
  const std::string& n = parsed->attr.name;
  const std::string& s = parsed->attr.sub;
  const std::string& v = parsed->value_sub;
  const FilterNode* f = parsed->filter.get();

  auto it = FindKey(map, n);
  if (it == map.end() || (it->second.IsNull() && f)) {
    if (kind == Kind::kRemove) {
      if (f) return NoTarget(path);
      map[n] = Any();
      return std::nullopt;
    }
    // An attribute without a value is added to, by a replace too; only an
    // equality names the element to create.
    if (f && !Effective(f)) return NoTarget(path);
    auto eq = Effective(f);
    Any made;
    if (!v.empty()) {
      Any::Object o{{v, x}};
      if (eq) o[eq->attr] = eq->value;
      made = Any(Any::Array{Any(std::move(o))});
    } else if (!s.empty()) {
      made = Any(Any::Object{{s, x}});
    } else if (r.attr && r.attr->multi_valued && !x.IsArray()) {
      made = Any(Any::Array{x});
    } else {
      made = x;
    }
    if (it != map.end()) {
      it->second = std::move(made);
    } else {
      map[n] = std::move(made);
    }
    return std::nullopt;
  }
  Any& c = it->second;
  if (f) {
    auto eq = Effective(f);
    if (eq && !eq->sub.empty() && c.IsObject()) {
      // A filter on a list one level down: its elements replaced in place.
      auto l = FindKey(c.AsObject(), eq->sub);
      if (l == c.AsObject().end() || !l->second.IsArray()) {
        return BadRequest("invalid operation: " + eq->sub + " is not a list");
      }
      Any::Array& list = l->second.AsArray();
      for (auto& e : list) {
        if (!e.IsObject())
          return BadRequest("invalid operation: " + eq->sub + " holds a non-object");
        if (EntryEquals(e, eq->attr, eq->value)) e = kind == Kind::kRemove ? Any() : x;
      }
    } else if (c.IsArray()) {
      return ApplyFiltered(kind, c.AsArray(), *f, v, kind == Kind::kRemove ? Any() : x, r, path);
    }
  }
  if (!s.empty()) {
    if (c.IsNull()) {
      if (kind == Kind::kRemove) return std::nullopt;
      c = Any(Any::Object{});
    }
    if (!c.IsObject()) return BadRequest("invalid operation: " + n + " is not an object");
    auto& obj = c.AsObject();
    auto e = FindKey(obj, s);
    if (kind == Kind::kRemove || e == obj.end() || e->second.IsNull() || !x.IsObject()) {
      SetKey(obj, s, kind == Kind::kRemove ? Any() : x);
    } else if (!e->second.IsObject()) {
      return BadRequest("invalid operation: " + n + "." + s + " is not an object");
    } else {
      Merge(e->second.AsObject(), x.AsObject());
    }
    return std::nullopt;
  }
  if (kind == Kind::kRemove) {
    c = Any();
  } else if (c.IsObject()) {
    if (x.IsObject()) {
      Merge(c.AsObject(), x.AsObject());
    } else {
      c = x;
    }
  } else if (c.IsArray()) {
    // A replace of a list adds to it, like an add.
    if (!x.IsArray() && !x.IsObject()) return WrongValue(path);
    AddElements(c.AsArray(), x);
  } else {
    c = x;
  }
  return std::nullopt;
}

// A path-less add or replace: the value's members name the attributes.
Fault CheckPathless(const Operation& op, const Schema* schema) {
  if (!op.Value.IsObject()) return BadRequest(std::string(kNoPath));
  if (schema == nullptr) return std::nullopt;
  for (const auto& [k, w] : op.Value.AsObject()) {
    if (EqualsIgnoreCase(k, "schemas")) continue;
    auto parsed = ParsePatchPath(k);
    if (!parsed || parsed->filter || !parsed->attr.sub.empty()) return NoAttribute(k);
    Resolved r;
    if (auto fault = Resolve(schema, *parsed, k, r)) return fault;
    if (!r.ignored && !Fits(r, false, w)) return WrongValue(k);
  }
  return std::nullopt;
}

// An add or a replace. Without a path each member of the value is an
// attribute: a list takes the value's elements, an object in a replace
// takes its members (a merge), anything else is set.
Fault Apply(Kind kind, AttributeMap& map, const Operation& op, const Schema* schema) {
  if (!op.Path.empty()) return ApplyPath(kind, op.Path, map, op.Value, schema);
  if (auto fault = CheckPathless(op, schema)) return fault;
  for (const auto& [k, w] : op.Value.AsObject()) {
    if (schema && EqualsIgnoreCase(k, "schemas")) continue;
    auto it = FindKey(map, k);
    if (it != map.end() && it->second.IsArray() && (kind == Kind::kAdd || w.IsObject())) {
      AddElements(it->second.AsArray(), w);
    } else if (kind == Kind::kReplace && w.IsObject()) {
      if (it == map.end() || !it->second.IsObject()) {
        return BadRequest("invalid operation: " + k + " is not an object to merge into");
      }
      Merge(it->second.AsObject(), w.AsObject());
    } else {
      SetKey(map, k, w);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ErrorResponse> SetAttribute(std::string_view path, AttributeMap& map, const Any& x) {
  return ApplyPath(x.IsNull() ? Kind::kRemove : Kind::kReplace, path, map, x, nullptr);
}

std::optional<ErrorResponse> ApplyOperationAdd(AttributeMap& map, const Operation& op) {
  return Apply(Kind::kAdd, map, op, nullptr);
}

std::optional<ErrorResponse> AttributeApplyOperations(AttributeMap& map,
                                                      std::vector<Operation>& ops,
                                                      const Schema* schema) {
  for (auto& op : ops) {
    if (auto fault = CoerceActive(op)) return fault;
    std::string name = LowerAscii(op.Op);
    Fault fault;
    if (name == "remove") {
      if (op.Path.empty()) {
        fault = BadRequest(std::string(kNoPath));
      } else if (IsCoreAttribute(op.Path, "members") &&
                 !(op.Value.IsString() && op.Value.AsString().empty())) {
        fault = RemoveMembers(map, op.Value);
      } else if (IsCoreAttribute(op.Path, "members")) {
        // An empty text names no member: nothing is taken out.
      } else {
        fault = ApplyPath(Kind::kRemove, op.Path, map, Any(), schema);
      }
    } else if (name == "replace") {
      fault = Apply(Kind::kReplace, map, op, schema);
    } else {
      fault = Apply(Kind::kAdd, map, op, schema);
    }
    if (fault) return fault;
  }
  return std::nullopt;
}

}  // namespace tavix::scim
