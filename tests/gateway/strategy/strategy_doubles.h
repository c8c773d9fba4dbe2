// Moved to tests/support; kept here for tests that still include it by this path.
#pragma once

#include "support/strategy_doubles.h"
