// Application of SCIM PATCH operations to a resource's attribute map, as the
// SCIM protocol has them, except that a replace of a list adds to it, that
// members are taken out of a group by a list of their values, and that a
// removed value is left as null (an absent value to the validation).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "data/apitypes/any.h"
#include "data/apitypes/scim.h"
#include "idp/scim/error.h"
#include "idp/scim/schema.h"

namespace tavix::scim {

using AttributeMap = models::Any::Object;
using Operation = models::PatchOperation;

// Applies `ops` in order; the first failure ends the application (the map
// then holds the changes before it). With `schema`, the resource's schema,
// an operation is refused with the SCIM error type of its fault: a path
// naming no attribute of it "invalidPath", the id or meta "mutability", a
// value of another type or a removal of a required attribute
// "invalidValue", a value filter that selects nothing "noTarget" (unless an
// add of one equality names the element to create).
std::optional<ErrorResponse> AttributeApplyOperations(AttributeMap& map,
                                                      std::vector<Operation>& ops,
                                                      const Schema* schema = nullptr);

// One operation as an add.
std::optional<ErrorResponse> ApplyOperationAdd(AttributeMap& map, const Operation& op);

// Sets the target of `path` to `value` (null for a removal).
std::optional<ErrorResponse> SetAttribute(std::string_view path, AttributeMap& map,
                                          const models::Any& value);

}  // namespace tavix::scim
