// The import options as the API's provision settings and back: the options
// are those settings with the stored form's operations.
#pragma once

#include "data/apitypes/import.h"
#include "data/po/import_options.h"

namespace tavix::po {

models::ProvisionSettings ToProvisionSettings(const ImportOptions& options);
ImportOptions FromProvisionSettings(const models::ProvisionSettings& settings);

}  // namespace tavix::po
