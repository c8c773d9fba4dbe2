// Steps 4 to 7 of the confirm run: reactivate, update, deactivate and
// attach the profile master. Not built yet: each step leaves the run as it is.
#include "importer/confirm_context.h"

namespace tavix::importer {

void reactivateDeactivatedUser(importService&, const Context&, ImportConfirmContext&) {}
void actionUpdateUser(importService&, const Context&, ImportConfirmContext&) {}
void deactivateUser(importService&, const Context&, ImportConfirmContext&) {}
void updateUserPmInfo(importService&, const Context&, ImportConfirmContext&) {}

}  // namespace tavix::importer
