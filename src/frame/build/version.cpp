/*
 * Answers the version text that the build supplies through TAVIX_VERSION_NAME.
 */
#include "frame/build/version.h"

namespace tavix::build {

std::string_view VersionName() { return TAVIX_VERSION_NAME; }

}  // namespace tavix::build
