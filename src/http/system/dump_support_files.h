// The support dump: the service's diagnostic material (directory, identity
// provider and import state, masked, and its logs) written into a folder.
#pragma once

#include <string>

#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace tavix::system {

struct DumpSupportFilesParams {
  std::string Dir;  // the target folder
};

class DumpSupportFilesCommand {
 public:
  virtual ~DumpSupportFilesCommand() = default;
  // Runs every step; a failing step is logged and the next one runs.
  virtual Status Run(const Context& ctx, const DumpSupportFilesParams& params) = 0;
};

}  // namespace tavix::system
