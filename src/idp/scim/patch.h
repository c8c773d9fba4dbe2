// Application of SCIM PATCH operations to a resource's attribute map. The
// rules are the service's own: a replace of a list appends, a remove sets
// its target to null instead of deleting it, members are taken out of a
// group by a list of values.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "data/apitypes/any.h"
#include "data/apitypes/scim.h"
#include "idp/scim/error.h"

namespace tavix::scim {

using AttributeMap = models::Any::Object;
using Operation = models::PatchOperation;

// Applies `ops` in order; the first failure ends the application (the map
// then holds the changes before it).
std::optional<ErrorResponse> AttributeApplyOperations(AttributeMap& map,
                                                      std::vector<Operation>& ops);

// One operation as an add.
std::optional<ErrorResponse> ApplyOperationAdd(AttributeMap& map, const Operation& op);

// Sets the target of `path` to `value` (null for a removal).
std::optional<ErrorResponse> SetAttribute(std::string_view path, AttributeMap& map,
                                          const models::Any& value);

}  // namespace tavix::scim
