// The wiring function: builds every component once, in a fixed order.
#pragma once

#include "frame/app/entry.h"

namespace tavix::app {

InitAppResult InitApp(const std::string& prop);

}  // namespace tavix::app
