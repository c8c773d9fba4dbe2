/*
 * Returns paths from macros that the build must define as string literals.
 */
#include "support/build_paths.h"

namespace tavix::testing {

const char* SourceDir() { return TAVIX_BUILD_SOURCE_DIR; }
const char* ServiceBinary() { return TAVIX_BUILD_SERVICE_BINARY; }
const char* HelperBinDir() { return TAVIX_BUILD_HELPER_BIN_DIR; }

}  // namespace tavix::testing
