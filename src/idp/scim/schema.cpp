/*
 * Builds the built-in user and group schemas and checks JSON values against a schema's attribute
 * list. Validate takes a whole resource body and rebuilds it through ReduceObject and
 * ReduceSingle, which call each other down the nesting of the schema. ValueFits judges a single
 * value in place and changes nothing; the PATCH code uses it, with FindAttribute, before it
 * touches the stored map. The two paths differ on unknown names: the first drops them, the second
 * refuses the value. No state is shared between calls.
 */
#include "idp/scim/schema.h"

#include <optional>

#include "idp/scim/text.h"

namespace tavix::scim {
namespace {

SchemaAttribute Attr(std::string name, std::string type, std::string description) {
  SchemaAttribute a;
  a.name = std::move(name);
  a.type = std::move(type);
  a.description = std::move(description);
  return a;
}

// The size test comes first because the loop indexes both texts by the length of `a`.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

using Object = models::Any::Object;
using Fault = std::optional<ErrorResponse>;

// Only the JSON type is checked, so a "dateTime" may hold any text. An integer must also convert
// to int64. A type name not listed here, "complex" included, fits nothing, so callers handle
// "complex" first.
bool TypeFits(const std::string& type, const models::Any& v) {
  if (type == "string" || type == "binary" || type == "dateTime" || type == "reference") {
    return v.IsString();
  }
  if (type == "boolean") return v.IsBool();
  if (type == "decimal") return v.IsNumber();
  if (type == "integer") return v.IsNumber() && v.ToInt64().has_value();
  return false;
}

Fault ReduceObject(const std::vector<SchemaAttribute>& attrs, const Object& in, Object& out);

// One value of `a` (an element, for a multi-valued attribute).
Fault ReduceSingle(const SchemaAttribute& a, const models::Any& v, models::Any& out) {
  if (a.type == "complex") {
    if (!v.IsObject()) return InvalidValue();
    Object sub;
    if (auto f = ReduceObject(a.sub_attributes, v.AsObject(), sub)) return f;
    out = models::Any(std::move(sub));
    return std::nullopt;
  }
  if (!TypeFits(a.type, v)) return InvalidValue();
  out = v;
  return std::nullopt;
}

// Walks the schema rather than the input, so unknown keys vanish and kept ones take the schema's
// spelling: {"USERNAME": "ann", "shoeSize": 9} becomes {"userName": "ann"}. On a fault `out` may
// be partly filled and must be dropped.
Fault ReduceObject(const std::vector<SchemaAttribute>& attrs, const Object& in, Object& out) {
  for (const auto& a : attrs) {
    const models::Any* found = nullptr;
    for (const auto& [k, v] : in) {
      if (!SameName(k, a.name)) continue;
      // Two keys that differ only in case, such as "active" and "Active", name one attribute, and
      // neither may win silently.
      if (found) return InvalidSyntax();
      found = &v;
    }
    if (!found || found->IsNull()) {
      if (a.required) return InvalidValue();
      continue;
    }
    // A client's value for such an attribute is skipped without a type check, not refused.
    if (a.mutability == "readOnly") continue;
    models::Any value;
    if (!a.multi_valued) {
      if (auto f = ReduceSingle(a, *found, value)) return f;
    } else if (found->IsArray()) {
      // An empty list counts as no value when the attribute is required.
      if (a.required && found->AsArray().empty()) return InvalidValue();
      models::Any::Array list;
      for (const auto& e : found->AsArray()) {
        models::Any item;
        if (auto f = ReduceSingle(a, e, item)) return f;
        list.push_back(std::move(item));
      }
      value = models::Any(std::move(list));
    } else if (found->IsObject() && a.type == "complex") {
      // A lone object stands for a list of one and is passed on as it is.
      if (auto f = ReduceSingle(a, *found, value)) return f;
    } else {
      return InvalidSyntax();
    }
    out[a.name] = std::move(value);
  }
  return std::nullopt;
}

}  // namespace

// The pointer refers into `attrs`: it is valid only while that vector lives unchanged. Null means
// no such name.
const SchemaAttribute* FindAttribute(const std::vector<SchemaAttribute>& attrs,
                                     std::string_view name) {
  for (const auto& a : attrs) {
    if (SameName(a.name, name)) return &a;
  }
  return nullptr;
}

// Takes one value, so a caller with a list must pass its elements one by one. Null members pass
// whatever their name, and required sub-attributes are not asked for.
bool ValueFits(const SchemaAttribute& a, const models::Any& v) {
  if (a.type != "complex") return TypeFits(a.type, v);
  if (!v.IsObject()) return false;
  for (const auto& [k, sub] : v.AsObject()) {
    if (sub.IsNull()) continue;
    const SchemaAttribute* s = FindAttribute(a.sub_attributes, k);
    if (s == nullptr || !ValueFits(*s, sub)) return false;
  }
  return true;
}

Schema CoreUserSchema() {
  Schema s{std::string(kCoreUserSchemaId), "User", "User Account", {}};
  auto user_name = Attr("userName", "string", "Unique identifier of the user, used to sign in.");
  user_name.required = true;
  user_name.uniqueness = "server";
  auto name = Attr("name", "complex", "The components of the user's name.");
  name.sub_attributes = {Attr("familyName", "string", "The family name."),
                         Attr("givenName", "string", "The given name.")};
  auto emails = Attr("emails", "complex", "Email addresses of the user.");
  emails.multi_valued = true;
  auto type = Attr("type", "string", "The kind of address.");
  // Must be set before `type` is copied into the list below. The values are descriptive here:
  // neither Validate nor ValueFits compares against them.
  type.canonical_values = {"work", "home", "other"};
  emails.sub_attributes = {Attr("value", "string", "The address."),
                           Attr("display", "string", "A name shown for the address."), type,
                           Attr("primary", "boolean", "Whether this is the main address.")};
  s.attributes = {user_name,
                  Attr("displayName", "string", "The name shown for the user."),
                  name,
                  Attr("externalId", "string", "The identifier given by the provisioning client."),
                  Attr("nickName", "string", "A casual name of the user."),
                  Attr("active", "boolean", "Whether the user may sign in."),
                  emails};
  return s;
}

Schema CoreGroupSchema() {
  Schema s{std::string(kCoreGroupSchemaId), "Group", "Group", {}};
  auto display = Attr("displayName", "string", "The name of the group.");
  // `members` is not required, so a body with only a displayName passes and yields no "members"
  // key.
  display.required = true;
  auto members = Attr("members", "complex", "The members of the group.");
  members.multi_valued = true;
  auto type = Attr("type", "string", "The kind of member.");
  type.canonical_values = {"User", "Group"};
  members.sub_attributes = {Attr("value", "string", "The member's identifier."), type};
  s.attributes = {display, members,
                  Attr("externalId", "string", "The identifier given by the provisioning client.")};
  return s;
}

std::variant<models::Any::Object, ErrorResponse> Validate(const Schema& schema,
                                                          const models::Any& body) {
  if (!body.IsObject()) return InvalidSyntax();
  Object out;
  if (auto f = ReduceObject(schema.attributes, body.AsObject(), out)) return *f;
  return out;
}

}  // namespace tavix::scim
