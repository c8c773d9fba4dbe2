// The SCIM core schemas of the two resource types and the validator of
// create and replace bodies against them.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data/apitypes/any.h"
#include "idp/scim/error.h"

namespace tavix::scim {

struct SchemaAttribute {
  std::string name;
  std::string type;  // "string", "boolean", "complex", "decimal", "integer", "binary", "dateTime",
                     // "reference"
  bool multi_valued = false;
  bool required = false;
  bool case_exact = false;
  std::string mutability = "readWrite";
  std::string returned = "default";
  std::string uniqueness = "none";
  std::vector<std::string> canonical_values;
  std::string description;
  std::vector<SchemaAttribute> sub_attributes;  // "complex" only
};

struct Schema {
  std::string id;
  std::string name;
  std::string description;
  std::vector<SchemaAttribute> attributes;
};

inline constexpr std::string_view kCoreUserSchemaId = "urn:ietf:params:scim:schemas:core:2.0:User";
inline constexpr std::string_view kCoreGroupSchemaId =
    "urn:ietf:params:scim:schemas:core:2.0:Group";

Schema CoreUserSchema();
Schema CoreGroupSchema();

// The attribute of `attrs` named `name` in any letter case, or null.
const SchemaAttribute* FindAttribute(const std::vector<SchemaAttribute>& attrs,
                                     std::string_view name);

// Whether `v` is one value of the attribute's type: for a complex attribute
// an object whose members are its sub-attributes (null members aside), each
// a fitting value.
bool ValueFits(const SchemaAttribute& a, const models::Any& v);

// The body reduced to the schema's attributes in the schema's spelling, or
// the SCIM error (invalidSyntax, invalidValue) of the first fault.
std::variant<models::Any::Object, ErrorResponse> Validate(const Schema& schema,
                                                          const models::Any& body);

}  // namespace tavix::scim
