// The build-time version: the release version, "+" and the build number.
#pragma once

#include <string_view>

namespace tavix::build {

std::string_view VersionName();

}  // namespace tavix::build
