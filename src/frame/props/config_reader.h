// Reads a configuration file whose format follows its extension into a flat
// map of dotted, lower-cased keys ("db.host") to their text values.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace tavix::props {

using FlatConfig = std::map<std::string, std::string>;

enum class ConfigFormat { kJson, kYaml, kProperties };

// The format for a file name: ".json", ".yaml"/".yml", ".properties"/".props".
Result<ConfigFormat> FormatForPath(std::string_view path);

// Parses `content` and merges its keys over `into` (a later value wins).
Status ParseConfig(ConfigFormat format, std::string_view content, FlatConfig& into);

}  // namespace tavix::props
