// The record of a change of the attribute that identifies a directory's
// users: the user id field (attribute and type) that the staged users' ids
// were read by before the change. A fetch reads that attribute beside the
// new one, so each user can be told from the row it held under its old id;
// the import drops the record once every row of the old ids is settled.
#pragma once

#include <optional>

#include "data/directory/attribute_schema.h"
#include "data/directory/settings.h"
#include "frame/cfgs/local_configs.h"
#include "lib/errors/error.h"

namespace tavix::directory {

// The field that identifies users by the mapping: the user schema's id
// entry, else the integration's attribute read as text; none when neither
// names an attribute.
std::optional<model::FieldAttribute> UserIdField(const model::LdapIntegrationConfig& mapping);

// The field of the ids before the last change; none when no change waits.
// An unreadable record is an error: without it a fetch would take every
// user for someone new.
Result<std::optional<model::FieldAttribute>> ReadPreviousUserId(cfgs::LocalConfigs& configs);

// Stores the field, or removes the record (none).
Status StorePreviousUserId(cfgs::LocalConfigs& configs,
                           const std::optional<model::FieldAttribute>& field);

}  // namespace tavix::directory
