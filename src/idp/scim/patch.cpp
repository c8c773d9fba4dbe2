#include "idp/scim/patch.h"

#include <algorithm>

#include "idp/scim/filter.h"
#include "idp/scim/text.h"

namespace tavix::scim {
namespace {

using models::Any;
using Fault = std::optional<ErrorResponse>;

constexpr std::string_view kNoPath = "invalid parameter: path is not present";

void CoerceActive(Operation& op) {
  if (op.Path != "active" || op.Value.IsBool()) return;
  if (op.Value.IsString()) {
    op.Value = Any(op.Value.AsString() == "True" || op.Value.AsString() == "true");
  } else if (op.Value.IsNumber()) {
    auto d = op.Value.ToDouble();
    op.Value = Any(!(d && *d == 0));
  }
}

// Each key of `from` set into `into`.
void Merge(Any::Object& into, const Any::Object& from) {
  for (const auto& [k, v] : from) into[k] = v;
}

Fault RemoveMembers(AttributeMap& map, const Any& value) {
  auto it = map.find("members");
  if (it == map.end() || !it->second.IsArray()) {
    return BadRequest("invalid resource: members attribute is not a list");
  }
  if (!value.IsArray()) return BadRequest("invalid operation: value should be a list of members");
  std::vector<std::string> listed;
  bool any_object = false;
  for (const auto& e : value.AsArray()) {
    if (!e.IsObject()) continue;
    any_object = true;
    auto v = e.AsObject().find("value");
    if (v == e.AsObject().end() || !v->second.IsString()) {
      return BadRequest("invalid operation: each member must have a value field");
    }
    listed.push_back(v->second.AsString());
  }
  if (!any_object) return std::nullopt;
  Any::Array kept;
  for (auto& m : it->second.AsArray()) {
    if (!m.IsObject()) continue;
    auto v = m.AsObject().find("value");
    if (v == m.AsObject().end() || !v->second.IsString()) continue;
    if (std::find(listed.begin(), listed.end(), v->second.AsString()) != listed.end()) continue;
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
      auto it = map.find(k);
      if (it == map.end() || !it->second.IsObject()) {
        return BadRequest("invalid operation: " + k + " is not an object to merge into");
      }
      Merge(it->second.AsObject(), w.AsObject());
    } else {
      map[k] = w;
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

bool EntryEquals(const Any& element, const std::string& key, const Any& value) {
  if (!element.IsObject()) return false;
  auto it = element.AsObject().find(key);
  return it != element.AsObject().end() && it->second == value;
}

}  // namespace

std::optional<ErrorResponse> SetAttribute(std::string_view path, AttributeMap& map, const Any& x) {
  auto parsed = ParsePatchPath(path);
  if (!parsed) return BadRequest(parsed.error().Text());
  const std::string& n = parsed->attr.name;
  const std::string& s = parsed->attr.sub;
  const std::string& v = parsed->value_sub;
  auto f = Effective(parsed->filter.get());

  auto it = map.find(n);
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
  if (f) {
    if (!f->sub.empty() && c.IsObject()) {
      auto l = c.AsObject().find(f->sub);
      if (l == c.AsObject().end() || !l->second.IsArray()) {
        return BadRequest("invalid operation: " + f->sub + " is not a list");
      }
      for (auto& e : l->second.AsArray()) {
        if (!e.IsObject())
          return BadRequest("invalid operation: " + f->sub + " holds a non-object");
        if (EntryEquals(e, f->attr, f->value)) e = x;
      }
    } else if (f->sub.empty() && c.IsArray()) {
      for (auto& e : c.AsArray()) {
        if (!EntryEquals(e, f->attr, f->value)) continue;
        if (!v.empty()) {
          e.AsObject()[v] = x;
        } else {
          e = x;
        }
      }
    }
  }
  if (!s.empty()) {
    if (c.IsNull()) c = Any(Any::Object{});
    if (!c.IsObject()) return BadRequest("invalid operation: " + n + " is not an object");
    auto& obj = c.AsObject();
    auto e = obj.find(s);
    if (e == obj.end() || e->second.IsNull() || !x.IsObject()) {
      obj[s] = x;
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
    if (x.IsArray()) {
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
    auto it = map.find(k);
    if (it != map.end() && it->second.IsArray()) {
      if (w.IsArray()) {
        for (const auto& e : w.AsArray()) it->second.AsArray().push_back(e);
      } else {
        it->second.AsArray().push_back(w);
      }
    } else {
      map[k] = w;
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
      } else if (op.Path == "members" && !(op.Value.IsString() && op.Value.AsString().empty())) {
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
