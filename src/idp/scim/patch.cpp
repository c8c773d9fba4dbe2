#include "idp/scim/patch.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "idp/scim/filter.h"
#include "idp/scim/schema.h"
#include "idp/scim/text.h"

namespace tavix::scim {
namespace {

using models::Any;
using Fault = std::optional<ErrorResponse>;

constexpr std::string_view kNoPath = "invalid parameter: path is not present";

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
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

void CoerceActive(Operation& op) {
  if (op.Value.IsBool() || !IsCoreAttribute(op.Path, "active")) return;
  if (op.Value.IsString()) {
    op.Value = Any(op.Value.AsString() == "True" || op.Value.AsString() == "true");
  } else if (op.Value.IsNumber()) {
    auto d = op.Value.ToDouble();
    op.Value = Any(!(d && *d == 0));
  }
}

// Each key of `from` set into `into`.
void Merge(Any::Object& into, const Any::Object& from) {
  for (const auto& [k, v] : from) SetKey(into, k, v);
}

// The text "value" of a member entry, when it has one.
const std::string* MemberValue(const Any& entry) {
  if (!entry.IsObject()) return nullptr;
  auto v = FindKey(entry.AsObject(), "value");
  if (v == entry.AsObject().end() || !v->second.IsString()) return nullptr;
  return &v->second.AsString();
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

Fault Replace(AttributeMap& map, const Operation& op) {
  if (!op.Path.empty()) return SetAttribute(op.Path, map, op.Value);
  if (!op.Value.IsObject()) return BadRequest(std::string(kNoPath));
  for (const auto& [k, w] : op.Value.AsObject()) {
    if (w.IsObject()) {
      auto it = FindKey(map, k);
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

// The filter of a path, when it is one equality comparison.
struct EqFilter {
  std::string attr;
  std::string sub;
  Any value;
};

std::optional<EqFilter> Effective(const FilterNode* f) {
  if (!f || f->kind != FilterNode::Kind::kCompare || f->op != "eq") return std::nullopt;
  return EqFilter{f->path.name, f->path.sub, f->value};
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

bool EntryEquals(const Any& element, const std::string& key, const Any& value) {
  if (!element.IsObject()) return false;
  auto it = FindKey(element.AsObject(), key);
  return it != element.AsObject().end() && SameValue(it->second, value);
}

// Replaces the elements of `list` matching `f` by `x`: by the items of `x`,
// once, in the place of the first match when `x` is a list. Fails on an
// element that is not an object when `objects_only`. True in `matched` when
// an element matched.
Fault ReplaceMatches(Any::Array& list, const EqFilter& f, const Any& x, bool objects_only,
                     const std::string& name, bool& matched) {
  matched = false;
  Any::Array out;
  out.reserve(list.size());
  for (auto& e : list) {
    if (!e.IsObject()) {
      if (objects_only) return BadRequest("invalid operation: " + name + " holds a non-object");
      out.push_back(std::move(e));
      continue;
    }
    if (!EntryEquals(e, f.attr, f.value)) {
      out.push_back(std::move(e));
      continue;
    }
    bool first = !matched;
    matched = true;
    if (!x.IsArray()) {
      out.push_back(x);
    } else if (first) {
      for (const auto& item : x.AsArray()) out.push_back(item);
    }
  }
  list = std::move(out);
  return std::nullopt;
}

}  // namespace

std::optional<ErrorResponse> SetAttribute(std::string_view path, AttributeMap& map, const Any& x) {
  auto parsed = ParsePatchPath(path);
  if (!parsed) return BadRequest(parsed.error().Text());
  const std::string& n = parsed->attr.name;
  const std::string& s = parsed->attr.sub;
  const std::string& v = parsed->value_sub;
  auto f = Effective(parsed->filter.get());

  auto it = FindKey(map, n);
  if (it == map.end()) {
    if (!v.empty()) {
      Any::Object o{{v, x}};
      if (f) o[f->attr] = f->value;
      map[n] = Any(Any::Array{Any(std::move(o))});
    } else if (!s.empty()) {
      map[n] = Any(Any::Object{{s, x}});
    } else {
      map[n] = x;
    }
    return std::nullopt;
  }
  Any& c = it->second;
  // A list value put in the place of matched elements has been spread
  // there, so it is not appended again below.
  bool spread = false;
  if (f) {
    if (!f->sub.empty() && c.IsObject()) {
      auto l = FindKey(c.AsObject(), f->sub);
      if (l == c.AsObject().end() || !l->second.IsArray()) {
        return BadRequest("invalid operation: " + f->sub + " is not a list");
      }
      bool matched = false;
      if (auto fault = ReplaceMatches(l->second.AsArray(), *f, x, true, f->sub, matched)) {
        return fault;
      }
    } else if (f->sub.empty() && c.IsArray()) {
      if (!v.empty()) {
        for (auto& e : c.AsArray()) {
          if (EntryEquals(e, f->attr, f->value)) SetKey(e.AsObject(), v, x);
        }
      } else {
        bool matched = false;
        (void)ReplaceMatches(c.AsArray(), *f, x, false, n, matched);
        spread = matched && x.IsArray();
      }
    }
  }
  if (!s.empty()) {
    if (c.IsNull()) c = Any(Any::Object{});
    if (!c.IsObject()) return BadRequest("invalid operation: " + n + " is not an object");
    auto& obj = c.AsObject();
    auto e = FindKey(obj, s);
    if (e == obj.end() || e->second.IsNull() || !x.IsObject()) {
      SetKey(obj, s, x);
    } else if (!e->second.IsObject()) {
      return BadRequest("invalid operation: " + n + "." + s + " is not an object");
    } else {
      Merge(e->second.AsObject(), x.AsObject());
    }
    return std::nullopt;
  }
  if (c.IsObject()) {
    if (x.IsObject()) {
      Merge(c.AsObject(), x.AsObject());
    } else {
      c = x;
    }
  } else if (c.IsArray()) {
    if (x.IsArray() && !spread) {
      for (const auto& e : x.AsArray()) c.AsArray().push_back(e);
    }
  } else {
    c = x;
  }
  return std::nullopt;
}

std::optional<ErrorResponse> ApplyOperationAdd(AttributeMap& map, const Operation& op) {
  if (!op.Path.empty()) return SetAttribute(op.Path, map, op.Value);
  if (!op.Value.IsObject()) return BadRequest(std::string(kNoPath));
  for (const auto& [k, w] : op.Value.AsObject()) {
    auto it = FindKey(map, k);
    if (it != map.end() && it->second.IsArray()) {
      if (w.IsArray()) {
        for (const auto& e : w.AsArray()) it->second.AsArray().push_back(e);
      } else {
        it->second.AsArray().push_back(w);
      }
    } else {
      SetKey(map, k, w);
    }
  }
  return std::nullopt;
}

std::optional<ErrorResponse> AttributeApplyOperations(AttributeMap& map,
                                                      std::vector<Operation>& ops) {
  for (auto& op : ops) {
    CoerceActive(op);
    std::string name = LowerAscii(op.Op);
    Fault fault;
    if (name == "remove") {
      if (op.Path.empty()) {
        fault = BadRequest(std::string(kNoPath));
      } else if (IsCoreAttribute(op.Path, "members") &&
                 !(op.Value.IsString() && op.Value.AsString().empty())) {
        fault = RemoveMembers(map, op.Value);
      } else {
        fault = SetAttribute(op.Path, map, Any());
      }
    } else if (name == "replace") {
      fault = Replace(map, op);
    } else {
      fault = ApplyOperationAdd(map, op);
    }
    if (fault) return fault;
  }
  return std::nullopt;
}

}  // namespace tavix::scim
