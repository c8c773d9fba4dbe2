// Every definition of the API description with the record that serves it,
// for the checks that hold the description and the records together.
#pragma once

#include <span>
#include <string_view>

#include "data/apitypes/schema.h"

namespace tavix::models {

enum class ApiTypeKind {
  kRecord,        // a record with a field table
  kStringEnum,    // a string enumeration
  kAttributeMap,  // the free attribute map of SCIM resources
  kNoRecord,      // described, but read and written by nothing: no record is kept
};

struct ApiTypeInfo {
  std::string_view definition;  // its name in the description
  std::string_view type;        // the record's name in code
  ApiTypeKind kind;
  const Schema* schema;  // records only
  // Enumerations: the allowed values in order; kNoRecord: the property keys.
  std::span<const std::string_view> values;
};

// The definitions of the description, in its order.
std::span<const ApiTypeInfo> ApiTypes();
// Records of inline objects that the description's working form names as
// definitions of their own.
std::span<const ApiTypeInfo> InlineApiTypes();
// The entry of a definition name, or nullptr.
const ApiTypeInfo* FindApiType(std::string_view definition);

}  // namespace tavix::models
