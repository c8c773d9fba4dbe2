/*
 * Converts import options to their provision-settings base and back.
 */
#include "data/po/provision_settings.h"

namespace tavix::po {

models::ProvisionSettings ToProvisionSettings(const ImportOptions& options) { return options; }

ImportOptions FromProvisionSettings(const models::ProvisionSettings& settings) {
  ImportOptions options;
  // Assigns the base part alone; whatever ImportOptions adds keeps its initial value.
  static_cast<models::ProvisionSettings&>(options) = settings;
  return options;
}

}  // namespace tavix::po
