// The bindings of the API's handler slots to the controllers' methods.
#pragma once

#include "api/api.h"
#include "http/controller/controller.h"

namespace tavix::controller {

// Stores 80 controller methods in their slots, each wrapped in its
// operation's handler function. GetLdapImportConfig keeps its preset 501, as
// do the slots of a controller the record does not hold.
void initRoutes(api::TavixDirectoryAPI& api, const Controller& c);

}  // namespace tavix::controller
