// The built-in defaults of each directory kind and the attribute mapping they
// give for a set of connection settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "data/directory/settings.h"
#include "lib/log/logger.h"

namespace tavix::directory {

// The partial mapping of a kind (object classes, filters, disable test, OU
// classes, member attribute); null for a kind without an entry ("entra-id"
// and unknown kinds). The table is filled once and never changes.
const model::LdapIntegrationConfig* FindKindDefaults(std::string_view kind);

// "configs/<kind>.yaml" for the six known kinds, nothing for any other text.
std::optional<std::string> SchemaFileOf(std::string_view kind);

// The default mapping for the connection settings: member attribute "member",
// association 1, both search bases the root DN, the user search bases the
// root DN and the extra bases, the attribute schema from the kind's file
// under `static_path` (none when the file is missing, unreadable, larger than
// 1 MiB or broken, or the kind is unknown), and the kind's defaults over it.
// Never fails.
model::LdapIntegrationConfig DefaultAttrMapping(const model::LdapBaseConfig& base,
                                                const std::string& static_path,
                                                log::Logger& logger);

}  // namespace tavix::directory
