// Step 9 of the confirm run, the completion. Not built yet: it leaves the
// run as it is.
#include "importer/confirm_context.h"

namespace tavix::importer {

void doneImportUser(importService&, const Context&, ImportConfirmContext&) {}

}  // namespace tavix::importer
